// Shared by the section tests: the messages of the section helpers, the section
// readers and the lexer captured with their levels, and files in memory.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/conf/lexer.h"
#include "base/conf/sections.h"

namespace confcapture {

struct Logged {
    int level;
    std::string text;
    bool operator==(const Logged&) const = default;
};

inline std::vector<Logged>& logged()
{
    static std::vector<Logged> all;
    return all;
}

inline int capture(int level, const char* fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logged().push_back({level, buf});
    return 0;
}

// Captures while it lives.
struct Capture {
    Capture()
    {
        logged().clear();
        setConfSectionLog_(capture);
        setConfLexerLog_(capture);
    }
    ~Capture()
    {
        setConfSectionLog_(nullptr);
        setConfLexerLog_(nullptr);
        freeConfLexer_();
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const Logged& l : logged())
            out.push_back(l.text);
        return out;
    }
    void clear() { logged().clear(); }
};

// A stream holding `text`, positioned at its start (null on failure).
inline FILE* memFile(const std::string& text)
{
    FILE* fp = std::tmpfile();
    if (fp == nullptr)
        return nullptr;
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    return fp;
}

}  // namespace confcapture
