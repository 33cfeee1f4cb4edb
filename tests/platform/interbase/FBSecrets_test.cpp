// The password on its way to the Firebird client: every heap block of ours that held it is wiped before it
// is freed. A watch on the program's operator delete (FreedBlockWatch.h) searches each freed block for the
// password. Failure messages never print the password.
#include "platform/dac/DAComponents.h"
#include "platform/interbase/FBClient.h"
#include "platform/interbase/InterBaseProvider.h"

#include "FreedBlockWatch.h"
#include "fixtures/firebird/FirebirdFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Longer than a string's own small buffer, so that every copy of it lies on the heap.
const std::string kPassword = "senha-de-teste-que-nao-pode-ficar-na-memoria";
// What the watch looks for: a middle part, so that a copy whose first bytes were overwritten (a string
// assigned a shorter text keeps the rest of its old bytes) is still seen.
const std::string kWatched = kPassword.substr(9, 24);

bool Holds(const unsigned char* data, std::size_t size, const std::string& text)
{
    return ::memmem(data, size, text.data(), text.size()) != nullptr;
}

} // namespace

TEST(FBSecrets, ParameterBlockIsWipedWhenFreedAndWhenItGrows)
{
    const std::string role(255, 'R');
    testsupport::TFreedBlockWatch watch(kWatched);
    {
        fb::TParamBlock dpb;
        dpb.AddString(isc_dpb_user_name, "SYSDBA", "The user name");
        dpb.AddString(isc_dpb_password, kPassword, "The password");
        // Version 1: the version byte, then tag, one length byte and the bytes of each item.
        const unsigned char head[] = {isc_dpb_version1,
                                      isc_dpb_user_name,
                                      6,
                                      'S',
                                      'Y',
                                      'S',
                                      'D',
                                      'B',
                                      'A',
                                      isc_dpb_password,
                                      static_cast<unsigned char>(kPassword.size())};
        ASSERT_EQ(dpb.Length(), sizeof head + kPassword.size());
        EXPECT_EQ(std::memcmp(dpb.Data(), head, sizeof head), 0);
        EXPECT_TRUE(Holds(dpb.Data(), dpb.Length(), kPassword)) << "the password is not in the block";
        // The watch sees a block that keeps the password when it is freed.
        {
            std::vector<unsigned char> copy(dpb.Data(), dpb.Data() + dpb.Length());
        }
        EXPECT_EQ(watch.Hits(), 1);
        // Items that outgrow the block's first buffer move it.
        for (int i = 0; i < 4; ++i) dpb.AddString(isc_dpb_sql_role_name, role, "The role");
        EXPECT_TRUE(Holds(dpb.Data(), dpb.Length(), kPassword)) << "the password did not move with the block";
        try {
            dpb.AddString(isc_dpb_password, role + "x", "The password");
            ADD_FAILURE() << "a text of 256 bytes was taken";
        } catch (const EDAError& e) {
            EXPECT_STREQ(e.what(), "The password is longer than 255 bytes");
        }
    }
    EXPECT_EQ(watch.Hits(), 1) << "a freed block of the parameter block still held the password";
}

// The road of a password given as a field, as the wizard gives it: the component, the driver connection and
// the parameter block each hold it for a while, the component until it is told to forget it.
TEST(FBSecrets, ConnectingLeavesNoFreedBlockHoldingThePassword)
{
    fbtest::PrepareEnvironment();
    RegisterInterBaseProvider();
    fbtest::TTestDatabase db;
    const std::string other = kPassword + "-outra";
    testsupport::TFreedBlockWatch watch(kWatched);
    {
        TDAConnection conn;
        conn.SetProviderName("InterBase");
        conn.SetDatabase(db.Path());
        conn.SetUsername("SYSDBA");
        conn.SetPassword(kPassword);
        conn.Connect();
        ASSERT_TRUE(conn.GetConnected());
        conn.SetPassword(std::string());
        conn.Disconnect();
        // Connected again with a password that replaces another.
        conn.SetPassword(other);
        conn.SetPassword(kPassword);
        conn.Connect();
        EXPECT_TRUE(conn.GetConnected());
    }
    {
        // A failed attach: the message never holds the password, and nothing freed holds it.
        TDAConnection conn;
        conn.SetProviderName("InterBase");
        conn.SetDatabase(db.Path() + ".missing");
        conn.SetUsername("SYSDBA");
        conn.SetPassword(kPassword);
        try {
            conn.Connect();
            ADD_FAILURE() << "a missing database was attached";
        } catch (const EDAError& e) {
            EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << "the message holds the password";
        }
    }
    EXPECT_EQ(watch.Hits(), 0) << "freed blocks still held the password";
}
