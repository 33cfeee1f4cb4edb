// Driver classes of the "InterBase" provider over the Firebird 3 OO API: connection (attachment),
// transaction, command (statement with typed parameters) and forward-only record set.
//
// Named parameters ":name" become "?" everywhere except in "execute block", where only the block's header
// (its parenthesised input list) holds client parameters: the body's ":names" are its own variables.
// The connection tracks its live transactions and commands: Disconnect rolls back active transactions and
// frees statements before it detaches. Commands and transactions borrow the connection.
#pragma once

#include "platform/dac/DrvClasses.h"
#include "platform/interbase/FBClient.h"

#include <memory>
#include <string>
#include <vector>

class TFBCommand;
class TFBTransaction;

namespace fb {
// Option ids of the provider (connection properties).
constexpr int prClientLibrary = 3001;
constexpr int prCharset = 3002;
constexpr int prRole = 3003;
} // namespace fb

class TFBConnection : public TDrvConnection {
public:
    TFBConnection() = default;
    ~TFBConnection() override;

    std::unique_ptr<TDrvCommand> CreateCommand() override;
    std::unique_ptr<TDrvRecordSet> CreateRecordSet() override;
    std::unique_ptr<TDrvTransaction> CreateTransaction() override;

    // Attaches the database: the file or alias alone when there is no server (a local attachment, served
    // in process by the embedded engine), else "server[/port]:database". Login fields travel in the
    // parameter block, never in a text; the block is wiped once the attach returns, and the password
    // once the attachment is open (connecting this object again needs it set again).
    void Connect(const std::string& connectString) override;
    void Disconnect() override;
    bool IsValid() const override;
    std::string GetServerVersion() const override;
    std::string GetClientVersion() const override;
    bool SetProp(int prop, const rtl::Variant& value) override;
    bool GetProp(int prop, rtl::Variant& value) const override;

    const std::string& GetClientLibraryPath() const { return FClientLibraryPath; }
    // Open attachment and library; valid while connected.
    Firebird::IAttachment* Attachment() const { return FAttachment; }
    const fb::TClientLibrary& Library() const { return *FLibrary; }
    // True when texts travel as UTF-8 (character set UTF8).
    bool IsUtf8() const;

private:
    friend class TFBCommand;
    friend class TFBTransaction;
    std::string FClientLibraryPath = fb::kDefaultClientLibrary;
    std::string FCharset = "UTF8";
    std::string FRole;
    std::shared_ptr<fb::TClientLibrary> FLibrary;
    Firebird::IAttachment* FAttachment = nullptr;
    std::vector<TFBTransaction*> FTransactions;
    std::vector<TFBCommand*> FCommands;
};

class TFBTransaction : public TDrvTransaction {
public:
    TFBTransaction() = default;
    ~TFBTransaction() override;
    // Read committed with record versions and no waiting on locks (other isolation levels map to
    // concurrency and consistency); read-only or read-write.
    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
    Firebird::ITransaction* Handle() const { return FHandle; }

private:
    TFBConnection& Connection() const;
    Firebird::ITransaction* FHandle = nullptr;
    TFBConnection* FOwner = nullptr;
    friend class TFBConnection;
};

class TFBCommand : public TDrvCommand {
public:
    TFBCommand() = default;
    ~TFBCommand() override;

    void SetConnection(TDrvConnection* connection) override;
    void Prepare() override;
    void Unprepare() override;
    void Execute() override;
    bool IsQuery() const override;
    std::int64_t GetRowsAffected() const override { return FRowsAffected; }
    void Close() override;

    // Output description of the prepared statement (nullptr when it has no result).
    Firebird::IMessageMetadata* OutputMetadata() const { return FOutMeta; }
    // Reads the next row of the open cursor into row; False at the end.
    bool FetchNext(std::vector<rtl::Variant>& row);
    // Reads the output message of an executed procedure call into row.
    void ReadOutput(std::vector<rtl::Variant>& row);
    void DescribeFields(std::vector<TFieldDesc>& fields) const;

protected:
    std::vector<TParamRef> SelectParamRefs(std::string_view sql, std::vector<TParamRef> refs) const override;

private:
    TFBConnection& Connection() const;
    Firebird::ITransaction* ActiveTransaction() const;
    // The input message of the current parameter values: its metadata (owned by the caller) and bytes.
    Firebird::IMessageMetadata* BuildInput(std::vector<unsigned char>& buffer);
    void DecodeRow(std::vector<rtl::Variant>& row);
    void ReleaseHandles() noexcept;

    Firebird::IStatement* FStatement = nullptr;
    Firebird::IResultSet* FResultSet = nullptr;
    Firebird::IMessageMetadata* FInMeta = nullptr;
    Firebird::IMessageMetadata* FOutMeta = nullptr;
    std::vector<unsigned char> FOutBuffer;
    unsigned FStatementType = 0;
    std::int64_t FRowsAffected = -1;
    bool FHasOutput = false; // a procedure call executed with an output message to read
    TFBConnection* FOwner = nullptr;
    friend class TFBConnection;
};

class TFBRecordSet : public TDrvRecordSet {
protected:
    void InitFieldDescriptions() override;
    bool FetchRow(std::vector<rtl::Variant>& row) override;

private:
    TFBCommand& Command() { return static_cast<TFBCommand&>(GetCommand()); }
};
