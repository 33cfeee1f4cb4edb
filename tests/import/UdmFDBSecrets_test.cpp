// The password of the target database on the wizard's road, from the enciphered configuration value to the
// Firebird client: every heap block of ours that held it is wiped before it is freed. A watch on the
// program's operator delete (FreedBlockWatch.h) searches each freed block for the password; failure messages
// never print it.
#include "import/UdmFDB.h"

#include "FreedBlockWatch.h"
#include "fixtures/firebird/FirebirdFixture.h"
#include "import/TargetTestConfig.h"

#include <gtest/gtest.h>

#include <string>

TEST(UdmFDBSecrets, ConnectingLeavesNoFreedBlockHoldingThePassword)
{
    // Longer than a string's own small buffer, so that every copy of it lies on the heap; the watch looks for
    // a middle part, so that a copy whose first bytes were overwritten is still seen.
    const std::string password = "senha-de-teste-que-nao-pode-ficar-na-memoria";
    fbtest::TTestDatabase db;
    // The configurations are written before the watch starts: writing them makes copies of the password.
    importtest::TargetConfig config("segredos", db.Path(), "SYSDBA|" + password);
    importtest::TargetConfig missing("segredos-falha", fbtest::WorkFolder().string() + "/nao-existe.fdb",
                                     "SYSDBA|" + password);
    const std::string watched = password.substr(9, 24);
    testsupport::TFreedBlockWatch watch(watched);
    {
        TdmFDB dm;
        dm.SetPastaConfiguracao(config.Folder());
        std::string message;
        // Connected twice: the second connection replaces the first.
        ASSERT_TRUE(dm.Conecta(true, message)) << message;
        ASSERT_TRUE(dm.Conecta(true, message)) << message;
    }
    {
        // A failed attach takes the same road up to the client library.
        TdmFDB dm;
        dm.SetPastaConfiguracao(missing.Folder());
        std::string message;
        EXPECT_FALSE(dm.Conecta(true, message));
        EXPECT_EQ(message.find(password), std::string::npos) << "the message holds the password";
    }
    EXPECT_EQ(watch.Hits(), 0) << "freed blocks still held the password";
}
