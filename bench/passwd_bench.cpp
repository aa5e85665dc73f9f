// Password table figures: 10 000 look-ups (getPassFromTab and the release of its
// copy) in a table loaded from a 5 000-record password file, which must be read
// once only; beside its limit, the same file read whole into a
// std::unordered_map and the same 10 000 finds with the copy of the text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "nt/passwd.h"

namespace {

constexpr int records = 5000;
constexpr int lookUps = 10000;

// The password file in a temporary directory, named by ZOR_PASSWD_DIR.
struct PasswdFile {
    std::string dir;
    std::string path;
    PasswdFile()
    {
        char tmpl[] = "/tmp/passwdbench.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/" + passwdFileName;
        FILE* fp = std::fopen(path.c_str(), "wb");
        for (int i = 0; i < records; ++i) {
            userPassEntry rec{};
            std::snprintf(rec.userName, sizeof rec.userName, "corp\\user%05d", i);
            std::memset(rec.passwd, '!' + i % 16, 32);
            std::fwrite(&rec, sizeof rec, 1, fp);
        }
        std::fclose(fp);
        setenv("ZOR_PASSWD_DIR", dir.c_str(), 1);
    }
    ~PasswdFile()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

std::vector<std::string> names()
{
    std::vector<std::string> out;
    for (int i = 0; i < lookUps; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "CORP\\User%05d", (i * 7919) % records);
        out.push_back(name);
    }
    return out;
}

void BM_PasswdLookups(benchmark::State& state)
{
    PasswdFile file;
    const auto asked = names();
    for (auto _ : state) {
        resetPasswdTable_();
        const int readsBefore = passwdFileReads_();
        for (const auto& name : asked) {
            char* text = getPassFromTab(name.c_str());
            if (text == nullptr) {
                state.SkipWithError("a look-up missed");
                return;
            }
            benchmark::DoNotOptimize(text);
            std::free(text);
        }
        if (passwdFileReads_() - readsBefore != 1) {
            state.SkipWithError("the file was read more than once");
            return;
        }
    }
    state.counters["file_reads"] = 1;
    state.SetItemsProcessed(state.iterations() * lookUps);
    resetPasswdTable_();
}
BENCHMARK(BM_PasswdLookups)->Unit(benchmark::kMillisecond);

// The limit: the file read whole, its records put into a hash map under their
// lower-cased names, the same finds with a copy of each text.
void BM_PasswdLookupsBaseline(benchmark::State& state)
{
    PasswdFile file;
    const auto asked = names();
    for (auto _ : state) {
        std::unordered_map<std::string, std::array<char, 65>> table;
        const int fd = open(file.path.c_str(), O_RDONLY);
        std::vector<userPassEntry> recs(records);
        const ssize_t got = read(fd, recs.data(), recs.size() * sizeof(userPassEntry));
        close(fd);
        for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(userPassEntry); ++i) {
            std::array<char, 65> text{};
            std::memcpy(text.data(), recs[i].passwd, 64);
            table.emplace(std::string(recs[i].userName, strnlen(recs[i].userName, 63)), text);
        }
        for (const auto& name : asked) {
            std::string key = name;
            for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto it = table.find(key);
            char* copy = static_cast<char*>(std::malloc(65));
            std::memcpy(copy, it->second.data(), 65);
            benchmark::DoNotOptimize(copy);
            std::free(copy);
        }
    }
    state.SetItemsProcessed(state.iterations() * lookUps);
}
BENCHMARK(BM_PasswdLookupsBaseline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
