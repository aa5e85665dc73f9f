// Cluster-file reader: the look-up of a resource by name that the section
// readers share.
#include "base/conf/clusterfile.h"

#include <cstring>

#include "base/conf/shared.h"

int getResourceIndex(const char* name)
{
    if (name == nullptr)
        return -1;
    const clusterConf* c = sharedClusterConf_();
    for (int i = 0; c->resTable != nullptr && i < c->nRes; ++i)
        if (std::strcmp(c->resTable[i].name, name) == 0)
            return i;
    return -1;
}
