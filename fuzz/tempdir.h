// A private directory per fuzzing process for the targets that read files:
// the input is written there under the name the reader looks for. It is
// removed when the process exits.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

// The directory (made once, under TMPDIR or /tmp). Its name is kept for the
// whole process, so that the removal at exit still has it.
inline const std::string& tempDir()
{
    static const std::string* dir = [] {
        const char* base = getenv("TMPDIR");
        auto* made = new std::string(std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                                     "/zorfuzz.XXXXXX");
        if (mkdtemp(made->data()) == nullptr) {
            abort();
        }
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(tempDir(), ec);
        });
        return made;
    }();
    return *dir;
}

// Writes the bytes to `path` in place of what it held.
inline void writeFile(const std::string& path, const void* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        abort();
    }
    fclose(f);
}

}  // namespace fuzz
