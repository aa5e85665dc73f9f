// The raw line split that the baselines of the configuration figures do: the
// file read whole and cut into lines and first words, the least a reader of the
// same file can do.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

// Reads `path` whole into `buf` (its size is what was read); false when the
// file cannot be read.
inline bool readWhole(const char* path, std::vector<char>& buf)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    buf.assign(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t have = 0;
    for (;;) {
        if (have == buf.size())
            buf.resize(buf.size() * 2);
        const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    buf.resize(have);
    return true;
}

// Reads `path` whole and counts its lines that hold a first word (not a
// comment); -1 when the file cannot be read.
inline long splitFile(const char* path)
{
    std::vector<char> buf;
    if (!readWhole(path, buf))
        return -1;
    long words = 0;
    const char* p = buf.data();
    const char* end = p + buf.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = nl != nullptr ? nl : end;
        while (p < lineEnd && (*p == ' ' || *p == '\t'))
            ++p;
        if (p < lineEnd && *p != '#')
            ++words;
        p = lineEnd + 1;
    }
    return words;
}
