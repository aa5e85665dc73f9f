// Cluster-file figures, each beside the same work at the machine's limit: a
// cluster file of 5 000 and 10 000 Host rows (one Boolean resource each) and
// ten ResourceMap lines of the form [all ~host] read by zr_readcluster, with
// the names resolved through the cluster hosts file; the baseline reads the
// same file, splits its lines into words, finds each host's address in a
// std::unordered_map built from the hosts file, keeps the names in a hash set
// (duplicates refused) and joins the host list of each map line without its
// excluded host. ZOR_BENCH_CLUSTER_HOSTS replaces both sizes by one (the
// smoke run of the test build takes a small one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/conf/clusterfile.h"
#include "base/conf/resources.h"
#include "base/conf/shared.h"
#include "base/log/syslog.h"
#include "naming/ns.h"

namespace {

constexpr int mapLines = 10;

const char sharedText[] =
    "Begin HostType\nTYPENAME\nNT\nEnd HostType\n"
    "Begin HostModel\nMODELNAME CPUFACTOR\nPC 1.0\nEnd HostModel\n"
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
    "cs Boolean () () (c)\nscratch Numeric () N (s)\nEnd Resource\n"
    "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n";

// The files of one size in a temporary directory.
struct Scenario {
    std::string dir;
    std::string cluster;
    clusterConf* conf = nullptr;
    int hosts = 0;
    explicit Scenario(int n) : hosts(n)
    {
        char tmpl[] = "/tmp/zor-bench-cluster-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = tmpl;
        std::ofstream(dir + "/zor.shared") << sharedText;
        std::ofstream h(dir + "/hosts");
        std::ofstream c(dir + "/zor.cluster.c1");
        c << "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n";
        for (int i = 0; i < n; ++i) {
            h << "10." << i / 65536 << "." << i / 256 % 256 << "." << i % 256 << " h" << i << ".bench.example h" << i
              << "\n";
            c << "h" << i << " PC NT (cs)\n";
        }
        c << "End Host\nBegin ResourceMap\nRESOURCENAME LOCATION\n";
        for (int k = 0; k < mapLines; ++k)
            c << "scratch (" << k + 1 << "@[all ~h" << k << "])\n";
        c << "End ResourceMap\n";
        cluster = dir + "/zor.cluster.c1";
    }
    ~Scenario()
    {
        for (const char* f : {"/zor.shared", "/hosts", "/zor.cluster.c1"})
            std::remove((dir + f).c_str());
        rmdir(dir.c_str());
    }
};

std::vector<int> sizes()
{
    if (const char* n = std::getenv("ZOR_BENCH_CLUSTER_HOSTS"); n != nullptr && std::atoi(n) > 0)
        return {std::atoi(n)};
    return {5000, 10000};
}

Scenario& scenario(int n)
{
    static std::map<int, std::unique_ptr<Scenario>> made;
    std::unique_ptr<Scenario>& s = made[n];
    if (s == nullptr)
        s = std::make_unique<Scenario>(n);
    return *s;
}

void startOnce()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    setLogMask_(1);
    std::vector<int> all = sizes();
    int largest = 0;
    for (int n : all)
        largest = n > largest ? n : largest;
    // The host-name service preloads one hosts file per process: the largest
    // size's, which names the hosts of every smaller size too.
    Scenario& big = scenario(largest);
    nsOptions opts{};
    opts.hostsDir = big.dir.c_str();
    ns_init_(&opts);
    sharedConf* s = zr_readshared((big.dir + "/zor.shared").c_str());
    if (s == nullptr) {
        std::fprintf(stderr, "zr_readshared failed\n");
        std::exit(1);
    }
    for (int n : all)
        scenario(n).conf = s->conf;
}

void BM_ReadClusterFile(benchmark::State& state)
{
    startOnce();
    Scenario& s = scenario(static_cast<int>(state.range(0)));
    clusterFileConf* f = nullptr;
    for (auto _ : state) {
        f = zr_readcluster(s.cluster.c_str(), s.conf, 0);
        benchmark::DoNotOptimize(f);
    }
    if (f == nullptr || f->nHosts != s.hosts || f->nResourceMaps != mapLines) {
        state.SkipWithError("the reading lost hosts or map lines");
        return;
    }
    state.counters["hosts"] = f->nHosts;
}

void BM_ReadClusterFileBaseline(benchmark::State& state)
{
    startOnce();
    Scenario& s = scenario(static_cast<int>(state.range(0)));
    // What a cache of the hosts file holds: names to addresses.
    std::unordered_map<std::string, std::string> addresses;
    {
        std::ifstream h(s.dir + "/hosts");
        std::string line;
        while (std::getline(h, line)) {
            std::istringstream words(line);
            std::string addr, name;
            words >> addr;
            while (words >> name)
                addresses.emplace(name, addr);
        }
    }
    size_t kept = 0;
    for (auto _ : state) {
        std::ifstream c(s.cluster);
        std::string line;
        std::vector<std::string> names;
        std::unordered_set<std::string> seen;
        std::vector<std::string> lists;
        bool inHosts = false, inMap = false, header = false;
        while (std::getline(c, line)) {
            std::istringstream in(line);
            std::vector<std::string> words;
            for (std::string w; in >> w;)
                words.push_back(w);
            if (words.empty())
                continue;
            if (words[0] == "Begin") {
                inHosts = words[1] == "Host";
                inMap = words[1] == "ResourceMap";
                header = true;
                continue;
            }
            if (words[0] == "End" || header) {
                header = false;
                continue;
            }
            if (inHosts) {
                const auto a = addresses.find(words[0]);
                if (a != addresses.end() && seen.insert(words[0]).second)
                    names.push_back(words[0]);
            } else if (inMap) {
                const std::string& loc = words.back();
                const std::string excluded = loc.substr(1, loc.size() - 3);  // "~hK])" -> "hK"
                std::string joined;
                for (const std::string& n : names) {
                    if (n == excluded)
                        continue;
                    if (!joined.empty())
                        joined.push_back(' ');
                    joined += n;
                }
                lists.push_back(std::move(joined));
            }
        }
        kept = names.size();
        benchmark::DoNotOptimize(lists);
    }
    state.counters["hosts"] = static_cast<double>(kept);
}

void registerAll()
{
    for (int n : sizes()) {
        benchmark::RegisterBenchmark("BM_ReadClusterFile", BM_ReadClusterFile)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_ReadClusterFileBaseline", BM_ReadClusterFileBaseline)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
