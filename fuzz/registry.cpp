// Fuzz target: the registry stand-in's hive reader. The input is the
// HKEY_LOCAL_MACHINE hive file; the whole hive is walked (every subkey, every
// value, with buffers too short and then large enough), a key and a value
// named in the input are opened and read, and with bit 0 of the first byte a
// value is written into the named key and read back byte for byte. Bytes: the
// flags, the key name (up to a NUL), the value name (up to a NUL), the hive.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "win/registry.h"

using namespace win;

namespace {

int keysSeen = 0;

// Reads one value twice: first into a buffer one byte short of its size
// (which must give 234 and the size again), then whole.
void readValue(HKEY key, const char* name, DWORD size)
{
    DWORD type = 0;
    if (size > 0) {
        std::vector<BYTE> shortBuf(size - 1 > 0 ? size - 1 : 1);
        DWORD cb = size - 1;
        const LONG rc = RegQueryValueExA(key, name, nullptr, &type, shortBuf.data(), &cb);
        fuzz::check(rc == ERROR_MORE_DATA && cb == size);
    }
    std::vector<BYTE> buf(size > 0 ? size : 1);
    DWORD cb = size;
    fuzz::check(RegQueryValueExA(key, name, nullptr, &type, buf.data(), &cb) == ERROR_SUCCESS && cb == size);
}

void walk(HKEY key, int depth)
{
    if (++keysSeen > 512 || depth > 16) {
        return;
    }
    for (DWORD i = 0; i < 256; ++i) {
        char name[300];
        DWORD cch = sizeof name;
        DWORD type = 0;
        DWORD cb = 0;
        const LONG rc = RegEnumValueA(key, i, name, &cch, nullptr, &type, nullptr, &cb);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != ERROR_SUCCESS) {
            continue;
        }
        fuzz::check(strlen(name) == cch);
        readValue(key, name, cb);
    }
    for (DWORD i = 0; i < 256; ++i) {
        char name[300];
        DWORD cch = sizeof name;
        const LONG rc = RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != ERROR_SUCCESS) {
            continue;
        }
        fuzz::check(strlen(name) == cch);
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            walk(sub, depth + 1);
            RegCloseKey(sub);
        }
    }
}

std::string hivePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string root = fuzz::tempDir() + "/zorwin";
    setenv("ZORWIN_ROOT", root.c_str(), 1);
    mkdir(root.c_str(), 0755);
    mkdir((root + "/registry").c_str(), 0755);
    hivePath = root + "/registry/hklm";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t flags = in.byte();
    const std::vector<char> keyName = in.text(300);
    const std::vector<char> valueName = in.text(300);
    fuzz::writeFile(hivePath, in.p, in.n);

    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &root) == ERROR_SUCCESS) {
        keysSeen = 0;
        walk(root, 0);
        RegCloseKey(root);
    }

    HKEY key = nullptr;
    const REGSAM access = (flags & 1) != 0 ? KEY_READ | KEY_WRITE : KEY_READ;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.data(), 0, access, &key) != ERROR_SUCCESS) {
        return 0;
    }
    DWORD type = 0;
    DWORD cb = 0;
    if (RegQueryValueExA(key, valueName.data(), nullptr, &type, nullptr, &cb) == ERROR_SUCCESS) {
        readValue(key, valueName.data(), cb);
    }
    if ((flags & 1) != 0) {
        // A value written with every byte kind reads back as written.
        static const BYTE bytes[] = {'a', '"', '\\', '\n', '\r', '\t', 0x01, 0x7f, 0xff, ']', '[', '=', 0};
        const DWORD kinds[] = {REG_SZ, REG_BINARY, REG_MULTI_SZ, REG_EXPAND_SZ};
        const DWORD kind = kinds[(flags >> 1) & 3];
        const DWORD n = kind == REG_MULTI_SZ ? sizeof bytes : (flags >> 3) % sizeof bytes + 1;
        std::vector<BYTE> value(bytes, bytes + n);
        if (kind == REG_MULTI_SZ) {
            value.push_back(0);
        }
        if (RegSetValueExA(key, valueName.data(), 0, kind, value.data(), static_cast<DWORD>(value.size())) ==
            ERROR_SUCCESS) {
            std::vector<BYTE> back(value.size() + 8);
            DWORD got = static_cast<DWORD>(back.size());
            DWORD gotType = 0;
            fuzz::check(RegQueryValueExA(key, valueName.data(), nullptr, &gotType, back.data(), &got) ==
                        ERROR_SUCCESS);
            fuzz::check(gotType == kind && got == value.size() && memcmp(back.data(), value.data(), got) == 0);
        }
    }
    RegCloseKey(key);
    return 0;
}
