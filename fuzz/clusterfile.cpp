// Fuzz target: the cluster-file reader. The bytes after the control byte are a
// cluster file, read against a small set of shared definitions (Boolean,
// numeric and dynamic resources). Host names are taken as written (no name
// service). Control byte: bit 0 checkAdmins, bit 1 a second reading of the
// same file (the first one's records freed), bit 2 VAK_PREDEFINED_RESOURCES
// "tlu setncores" (with the range check of setncores).
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/clusterfile.h"
#include "base/conf/resources.h"
#include "base/conf/shared.h"
#include "base/log/syslog.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "naming/ns.h"

namespace {

const char sharedText[] =
    "Begin HostType\nTYPENAME\nNT\nEnd HostType\n"
    "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
    "cs Boolean () () (c)\nvnode Boolean () () (v)\nscratch Numeric () N (s)\n"
    "dynload Numeric 30 Y (d)\nEnd Resource\n"
    "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n";

std::string sharedPath;

void checkResult(const clusterFileConf* f)
{
    if (f == nullptr)
        return;
    fuzz::check(f->info != nullptr && f->nHosts >= 0 && f->nResourceMaps >= 0);
    for (int i = 0; i < f->info->nAdmins; ++i)
        fuzz::check(f->info->admins[i] != nullptr);
    for (int i = 0; i < f->nHosts; ++i) {
        const hostInfo& h = f->hostInfos[i];
        fuzz::check(memchr(h.hostName, '\0', hostNameFieldSize) != nullptr);
        fuzz::check(h.hostType != nullptr && h.hostModel != nullptr);
        fuzz::check(h.numIndx >= 0 && (h.numIndx == 0 || h.busyThreshold != nullptr));
        for (int j = 0; j < h.nResources; ++j)
            fuzz::check(h.resources[j] != nullptr);
    }
    for (int i = 0; i < f->nResourceMaps; ++i) {
        const resourceMapEntry& e = f->resourceMaps[i];
        fuzz::check(e.resourceName != nullptr && e.nInstances >= 1);
        for (int j = 0; j < e.nInstances; ++j) {
            fuzz::check(e.instances[j].value != nullptr && e.instances[j].nHostNames >= 1);
            for (int k = 0; k < e.instances[j].nHostNames; ++k)
                fuzz::check(e.instances[j].hostNames[k] != nullptr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    setenv("ZORWIN_ROOT", (dir + "/zorwin").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    setLogMask_(1);
    ns_setNoNameService_();
    sharedPath = dir + "/zor.shared";
    fuzz::writeFile(sharedPath, sharedText, sizeof sharedText - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t ctl = in.byte();
    const std::string path = fuzz::tempDir() + "/zor.cluster.c1";
    fuzz::writeFile(path, in.p, in.n);
    if ((ctl & 4) != 0)
        setenv("VAK_PREDEFINED_RESOURCES", "tlu setncores", 1);
    else
        unsetenv("VAK_PREDEFINED_RESOURCES");
    resetPredefinedResources_();
    sharedConf* s = zr_readshared(sharedPath.c_str());
    fuzz::check(s != nullptr);
    checkResult(zr_readcluster(path.c_str(), s->conf, ctl & 1));
    if ((ctl & 2) != 0)
        checkResult(zr_readcluster(path.c_str(), s->conf, ctl & 1));
    return 0;
}
