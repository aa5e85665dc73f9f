// Fuzz target: the shared-definitions reader. The bytes after the control byte
// are a main file and, after a line "%%", a file it may include: the text
// @INC@ in the main file stands for the included file's absolute path.
// Control byte: bit 0 VAK_PREDEFINED_RESOURCES "tlu llu setnprocs", bit 1 a
// second read of the same file (the first one's records replaced).
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/clusterrecs.h"
#include "base/conf/resources.h"
#include "base/conf/shared.h"
#include "base/log/syslog.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    setenv("ZORWIN_ROOT", (dir + "/zorwin").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    // The section messages are not what is looked at here.
    setLogMask_(1);
    return 0;
}

namespace {

void checkResult(const sharedConf* s)
{
    fuzz::check(s != nullptr && s->conf != nullptr);
    const clusterConf* c = s->conf;
    fuzz::check(c->nTypes >= 0 && c->nTypes <= maxHostTypes);
    fuzz::check(c->nModels >= 0 && c->nModels <= maxHostModels);
    fuzz::check(c->nRes >= builtinResourceCount && c->numIndx >= builtinIndexCount - 1);
    for (int i = 0; i < c->nTypes; ++i)
        fuzz::check(memchr(c->hostTypes[i], '\0', confNameSize) != nullptr);
    for (int i = 0; i < c->nModels; ++i)
        fuzz::check(memchr(c->hostModels[i], '\0', confNameSize) != nullptr &&
                    memchr(c->hostArchs[i], '\0', hostArchSize) != nullptr);
    for (int i = 0; i < c->nRes; ++i)
        fuzz::check(memchr(c->resTable[i].name, '\0', confNameSize) != nullptr &&
                    memchr(c->resTable[i].des, '\0', resourceDescSize) != nullptr);
    for (int i = 0; i < s->numCls; ++i)
        fuzz::check(s->clusterNames[i] != nullptr && s->servers[i] != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t ctl = in.byte();
    const std::string main = fuzz::tempDir() + "/zor.shared";
    const std::string inc = fuzz::tempDir() + "/included.shared";
    std::string text(reinterpret_cast<const char*>(in.p), in.n);
    std::string included;
    if (const size_t sep = text.find("\n%%\n"); sep != std::string::npos) {
        included = text.substr(sep + 4);
        text.resize(sep + 1);
    }
    for (size_t at = text.find("@INC@"); at != std::string::npos; at = text.find("@INC@", at + inc.size()))
        text.replace(at, 5, inc);
    fuzz::writeFile(main, text.data(), text.size());
    fuzz::writeFile(inc, included.data(), included.size());

    if ((ctl & 1) != 0)
        setenv("VAK_PREDEFINED_RESOURCES", "tlu llu setnprocs", 1);
    else
        unsetenv("VAK_PREDEFINED_RESOURCES");
    resetPredefinedResources_();
    checkResult(zr_readshared(main.c_str()));
    if ((ctl & 2) != 0)
        checkResult(zr_readshared(main.c_str()));
    return 0;
}
