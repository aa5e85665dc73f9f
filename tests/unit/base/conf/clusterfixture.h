// Shared by the cluster-file tests: the shared definitions and cluster hosts of
// tests/fixtures/clusterfile, a fresh stand-in state root, captured messages,
// and cluster files written into the test's directory.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/conf/clusterfile.h"
#include "base/conf/resources.h"
#include "base/conf/shared.h"
#include "base/log/errors.h"
#include "naming/ns.h"
#include "tests/unit/base/conf/confcapture.h"
#include "tests/unit/testutil.h"

namespace clusterfixture {

inline std::string fixture(const std::string& name)
{
    return std::string(ZOR_SOURCE_DIR) + "/tests/fixtures/clusterfile/" + name;
}

class ClusterFileTest : public ::testing::Test {
protected:
    // `predefined`: VAK_PREDEFINED_RESOURCES while the shared file is read.
    void readShared(const char* predefined = nullptr)
    {
        if (predefined != nullptr)
            setenv("VAK_PREDEFINED_RESOURCES", predefined, 1);
        else
            unsetenv("VAK_PREDEFINED_RESOURCES");
        resetPredefinedResources_();
        sharedConf* s = zr_readshared(fixture("zor.shared").c_str());
        ASSERT_NE(s, nullptr);
        conf_ = s->conf;
        cap_.clear();
    }
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        setenv("ZORWIN_ROOT", dir_.path().c_str(), 1);
        static const std::string hostsDir = fixture("");
        nsOptions opts{};
        opts.hostsDir = hostsDir.c_str();
        ns_init_(&opts);
        readShared();
    }
    // Writes `text` as the file `name` of the test's directory; its path.
    std::string file(const std::string& name, const std::string& text)
    {
        const std::string path = dir_.path() + "/" + name;
        EXPECT_TRUE(testutil::writeFile(path, text));
        return path;
    }
    // The captured messages that hold `part`.
    std::vector<std::string> logged(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const std::string& t : cap_.texts())
            if (t.find(part) != std::string::npos)
                out.push_back(t);
        return out;
    }
    const resourceDef* resource(const char* name) const
    {
        const int i = getResourceIndex(name);
        return i >= 0 ? &sharedClusterConf_()->resTable[i] : nullptr;
    }

    testutil::TempDir dir_{"clusterfile-test."};
    confcapture::Capture cap_;
    clusterConf* conf_ = nullptr;
};

// The host names of an instance, joined by blanks.
inline std::string hostsOf(const resourceMapInstance& inst)
{
    std::string out;
    for (int i = 0; i < inst.nHostNames; ++i)
        out += (i > 0 ? " " : "") + std::string(inst.hostNames[i]);
    return out;
}

}  // namespace clusterfixture
