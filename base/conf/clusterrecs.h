// Public records of the cluster configuration model: a host (`hostInfo`), a
// cluster (`clusterInfo`), a resource of the shared resource table
// (`resourceDef`) and the shared definitions (`clusterConf`). The QEV queries
// fill them from daemon replies, the shared-definitions and cluster-file readers
// from files; the administration command and the host checks read them.
#pragma once
#include <cstdint>

struct topoNode;

inline constexpr int hostNameFieldSize = 64;   // host names: at most 63 characters
inline constexpr int confNameSize = 40;        // cluster, type, model, resource names
inline constexpr int hostAddrTextSize = 46;    // numeric address text
inline constexpr int clusterTextSize = 512;
inline constexpr int resourceDescSize = 256;
inline constexpr int hostArchSize = 128;
inline constexpr int maxHostTypes = 128;       // index 128 stands for an unknown type
inline constexpr int maxHostModels = 1026;     // index 1026 stands for an unknown model

// One host. Texts and arrays are the filler's: the QEV converter points the
// run-window text and thresholds into its last decoded reply, the cluster-file
// reader gives each host heap copies.
struct hostInfo {
    char hostName[hostNameFieldSize];
    char* hostType;
    char* hostModel;
    float cpuFactor;
    int32_t maxCpus;     // a host with 0 or less is unavailable
    int32_t maxMem;
    int32_t maxSwap;
    int32_t maxTmp;
    int32_t nDisks;
    int32_t nResources;  // Boolean resources
    char** resources;
    int32_t nDResources; // second resource-name list
    char** dResources;
    char* windows;       // run windows
    int32_t numIndx;     // load indices
    float* busyThreshold;
    char isServer;       // 0, 1 or 2; non-zero for a server host
    char hostFlag2;      // 0 or 1
    int32_t rexPriority;
    int32_t hostValF;
    int32_t hostValG;
    int32_t hostValH;
    char hostAddr[hostAddrTextSize];
    int32_t hostValI;
    int32_t hostValJ;
    int32_t hostValK;
    topoNode* topology;  // owned by the record, or null
};

// One cluster.
struct clusterInfo {
    char clusterName[confNameSize];
    int32_t word1;
    char masterName[hostNameFieldSize];
    char managerName[confNameSize];
    int32_t word4;
    int32_t word2;
    int32_t word3;
    int32_t nRes;
    char** resources;
    int32_t nTypes;
    char** hostTypes;
    int32_t nModels;
    char** hostModels;
    int32_t nAdmins;
    int32_t* adminIds;   // -1 for a name that is no known user
    char** admins;       // cluster managers first
    int32_t word11;
    char clusterText[clusterTextSize];
    char extraName1[confNameSize];
    char extraName2[confNameSize];
};

// One resource of the shared resource table.
struct resourceDef {
    char name[confNameSize];         // at most 39 characters
    char des[resourceDescSize];      // at most 255 characters
    int32_t valueType;               // 0 Boolean, 1 Numeric, 2 String, 3 "!"
    int32_t orderType;               // 0 increasing, 1 decreasing, 2 none
    int32_t flags;
    int32_t interval;                // update interval in seconds, 0 for none
};

// The shared definitions of an installation.
struct clusterConf {
    int32_t nRes;
    resourceDef* resTable;           // heap array of nRes
    int32_t nTypes;
    char hostTypes[maxHostTypes][confNameSize];
    int32_t nModels;
    char hostModels[maxHostModels][confNameSize];
    char hostArchs[maxHostModels][hostArchSize];   // empty when a model has none
    int32_t modelRefs[maxHostModels];
    float cpuFactor[maxHostModels];
    int32_t numIndx;                 // load indices
    int32_t numUsrIndx;              // load indices beyond the built-in ones
};

// The result of reading the shared-definitions file: the shared definitions and
// the clusters of the installation with their server lists.
struct sharedConf {
    clusterConf* conf;
    int32_t numCls;
    char** clusterNames;  // heap array of heap strings
    char** servers;       // parallel to the names; "" without a SERVERS column
};
