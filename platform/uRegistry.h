// The registry of the current user and of the machine, kept the way Wine keeps it: the text
// files "user.reg" (HKEY_CURRENT_USER) and "system.reg" (HKEY_LOCAL_MACHINE) in the Wine
// prefix ($WINEPREFIX, default ~/.wine). A mail program that runs under Wine finds what we
// write there, and we find what it wrote.
//
// Every change replaces the file whole (temporary file renamed over it); keys, values, comments
// and timestamps that a change does not touch are written back exactly as they were read.
// Key and value names compare without regard to case; subkeys are listed in file order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uErrors.h"

// A registry file that cannot be read or written: the message names the file and, for a
// malformed file, the line.
class ERegistryException : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "ERegistryException"; }
};

enum TRegRoot { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };

// Windows value types, by their numbers as they appear in "str(n):" and "hex(n):".
enum : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
};

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo {
    TRegDataType RegData = rdUnknown;
    uint32_t RawType = REG_NONE;
    int DataSize = 0; // bytes as Windows counts them (strings: UTF-16 with the terminator)
};

std::string WinePrefix();                    // $WINEPREFIX, else $HOME/.wine; no trailing "/"
std::string RegistryFileName(TRegRoot Root); // prefix + "/user.reg" or "/system.reg"

// "C:\dir\file" -> "<prefix>/dosdevices/c:/dir/file". Text without a drive letter comes back
// with its backslashes turned into "/".
std::string WinePathToLinux(const std::string& WinPath);
// The reverse: a path inside "<prefix>/dosdevices/x:/" gives "X:\...", any other absolute path
// "Z:\..." (Wine's drive for the root folder).
std::string LinuxPathToWine(const std::string& Path);

// Access in the manner of a Windows registry object: a root, one open key at a time, paths
// starting with "\" taken from the root and others from the open key.
class TRegistry {
public:
    explicit TRegistry(TRegRoot Root = HKEY_CURRENT_USER);

    TRegRoot RootKey() const { return FRoot; }
    void SetRootKey(TRegRoot Root); // closes the open key
    const std::string& CurrentPath() const { return FCurrentPath; }
    bool HasCurrentKey() const { return FOpen; }

    // False when the key is missing and CanCreate is not set, or when it cannot be created
    // (a missing Wine prefix is never created: that would spoil a later Wine set-up).
    bool OpenKey(const std::string& Key, bool CanCreate);
    bool OpenKeyReadOnly(const std::string& Key);
    void CloseKey();
    bool KeyExists(const std::string& Key);
    bool CreateKey(const std::string& Key);
    bool DeleteKey(const std::string& Key); // with all its subkeys

    // About the open key.
    std::vector<std::string> GetKeyNames();   // direct subkeys, file order
    std::vector<std::string> GetValueNames(); // file order; "" is the default value
    bool HasSubKeys();
    bool ValueExists(const std::string& Name);
    bool GetDataInfo(const std::string& Name, TRegDataInfo& Info);
    TRegDataType GetDataType(const std::string& Name); // rdUnknown when missing
    int GetDataSize(const std::string& Name);          // -1 when missing

    // Reads raise ERegistryException when the value is missing or of another kind.
    std::string ReadString(const std::string& Name);     // REG_SZ and REG_EXPAND_SZ, as UTF-8
    int ReadInteger(const std::string& Name);            // REG_DWORD
    std::string ReadBinaryData(const std::string& Name); // the bytes of any value
    uint32_t ReadRawType(const std::string& Name);

    // Writes create the value or replace it with the new type.
    void WriteString(const std::string& Name, const std::string& Value);
    void WriteExpandString(const std::string& Name, const std::string& Value);
    void WriteInteger(const std::string& Name, int Value);
    void WriteBinaryData(const std::string& Name, const std::string& Bytes);
    void WriteRaw(const std::string& Name, uint32_t Type, const std::string& Bytes);
    bool DeleteValue(const std::string& Name);

private:
    std::string Resolve(const std::string& Key) const;
    void RequireOpen() const;

    TRegRoot FRoot;
    std::string FCurrentPath;
    bool FOpen = false;
};

// Text <-> UTF-16LE bytes (no terminator added or removed); the registry's own conversions.
std::string Utf8ToUtf16Le(const std::string& Text);
std::string Utf16LeToUtf8(const std::string& Bytes);
