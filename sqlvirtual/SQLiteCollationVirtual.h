// User collations of a TSQLiteConnection: a collation descriptor joins a name to a comparison of two
// texts (UTF-8, or UTF-16 for the wide form); the manager registers and removes them. "UniNoCase"
// compares texts upper-cased by ICU's Unicode case mapping, code unit by code unit.
// SQLite holds a shared reference to each registered descriptor and drops it through its destructor
// callback. A comparison that throws compares the raw bytes instead (a collation cannot report errors).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TSQLiteConnection;

using TSQLiteCompareMethod = std::function<int(std::string_view a, std::string_view b)>;
using TSQLiteWideCompareMethod = std::function<int(std::u16string_view a, std::u16string_view b)>;

class TCustomLiteCollationDesc : public std::enable_shared_from_this<TCustomLiteCollationDesc> {
public:
    TCustomLiteCollationDesc(TSQLiteConnection& connection, std::string name);
    virtual ~TCustomLiteCollationDesc() = default;
    const std::string& Name() const { return FName; }
    int TextRepresentation() const { return FTextRep; }
    // Registers while connected; returns SQLite's code.
    int Register();
    int Unregister();
    // Negative, 0 or positive; the texts are UTF-8 bytes.
    virtual int Compare(int length1, const void* text1, int length2, const void* text2) = 0;

protected:
    TSQLiteConnection& FConnection;
    std::string FName;
    int FTextRep;
};

class TSQLiteCollationDesc : public TCustomLiteCollationDesc {
public:
    TSQLiteCollationDesc(TSQLiteConnection& connection, std::string name, TSQLiteCompareMethod method);
    int Compare(int length1, const void* text1, int length2, const void* text2) override;

private:
    TSQLiteCompareMethod FMethod;
};

class TSQLiteWideCollationDesc : public TCustomLiteCollationDesc {
public:
    TSQLiteWideCollationDesc(TSQLiteConnection& connection, std::string name, TSQLiteWideCompareMethod method);
    int Compare(int length1, const void* text1, int length2, const void* text2) override;

private:
    TSQLiteWideCompareMethod FMethod;
    std::u16string FText1, FText2; // reused conversion buffers
};

// The comparison of "UniNoCase": both texts upper-cased (ICU simple case mapping), compared code unit by
// code unit; -1, 0 or 1.
int UniNoCaseCompare(std::u16string_view a, std::u16string_view b);
// The same over UTF-8 texts without building UTF-16 copies.
int UniNoCaseCompareUtf8(std::string_view a, std::string_view b);

class TSQLiteCollationManager {
public:
    explicit TSQLiteCollationManager(TSQLiteConnection& connection) : FConnection(connection) {}
    TSQLiteCollationManager(const TSQLiteCollationManager&) = delete;
    TSQLiteCollationManager& operator=(const TSQLiteCollationManager&) = delete;
    ~TSQLiteCollationManager();

    void RegisterCollation(const std::string& name, TSQLiteCompareMethod method);
    void RegisterWideCollation(const std::string& name, TSQLiteWideCompareMethod method);
    void UnregisterCollation(const std::string& name);
    void RegisterUniNoCase();
    void UnregisterUniNoCase() { UnregisterCollation("UniNoCase"); }
    std::size_t Count() const { return FCollations.size(); }

private:
    void Add(std::shared_ptr<TCustomLiteCollationDesc> desc);
    TSQLiteConnection& FConnection;
    std::vector<std::shared_ptr<TCustomLiteCollationDesc>> FCollations;
};
