// Small services over the configuration that initenv_ has read: the master-candidate
// list and whether the local host is on it, the switches that decide privileged or
// non-privileged local ports, the IPv6 switch, the switches that steer the
// configuration reader, and get/set of single parameters of confEnvParams. The QEV
// client walks the candidate list; the administration command asks whether the
// local host is a candidate.
#pragma once
#include <cstdint>

// --- master candidates ----------------------------------------------------------
// Builds the list once per process from VAK_MASTER_LIST (VAK mode) or
// ZOR_MASTER_LIST. No list text: 0, every host counts as a candidate. "localhost",
// names that do not resolve and duplicates (by official name) are dropped with
// zrerrno 15 left behind. -1 with zrerrno 10 (no usable candidate, or the local
// host's name unknown) or 23.
int initMasterList_();
// The first entry that sameHostName_ finds equal to `host`, or -1.
int16_t masterListIndex_(const char* host);
// 1 when some entry matches `host`; 0 for null.
int isMasterListHost_(const char* host);
// The entry at `index` (an official name), or null at or past the count and for a
// negative index (also for a freed entry).
char* masterListHost_(int index);
int masterListCount_();
// 1 when the local host is a candidate (also when no list is configured).
int isLocalMasterCand_();
// Frees one entry and leaves its slot null; the count does not change.
void freeMasterListHost_(int index);
// 1 when `host` is the first word of VAK_MASTER_LIST (VAK mode) or ZOR_MASTER_LIST
// (double-quote characters of the list become blanks in place); 0 for an unset or
// empty list.
int isFirstMasterCand_(const char* host);

// --- configuration from the master ----------------------------------------------
// Makes ZOR_GET_CONF and VAK_GET_CONF agree (VAK wins in VAK mode, else ZOR), then
// 1 when VAK_GET_CONF is "QEV" (any case) and fetching is allowed.
int isConfFromQev_();
void setConfFromQevAllowed_(int allowed);

// --- local ports -----------------------------------------------------------------
// Switch A: a privileged caller keeps a requested privileged local port although
// non-privileged ports are configured. Switch B: always bind a privileged port.
// Each reads as set only for user id 0.
void setPrivPortOverride_();
int privPortOverride_();
void setPrivPortForce_();
int privPortForce_();
// 1 when client sockets use non-privileged local ports (VAK_SIMPLIFIED_WEM "Y", or
// ZOR_NON_PRIVILEGED_PORTS not "N"); decided once per process.
int nonPrivilegedPorts();
// The QEV port in network order, or 0: ZOR_QEV_PORT and VAK_QEV_PORT are made to
// agree first (VAK wins in VAK mode, else ZOR); the first valid VAK_QEV_PORT value
// (a decimal number 1..65535) is cached for the process.
uint16_t getQevPort_();
// VAK_QEV_PORT becomes a copy of `text` (null unsets it).
void setVakQevPort_(const char* text);

// --- IPv6 ----------------------------------------------------------------------------
int ipv6Enabled_();
// The switch becomes 1 when the text begins with y or Y, else 0, and is handed to
// the socket-address layer.
void setIPv6FromConf_(const char* text);

// --- single parameters ---------------------------------------------------------
// A non-null text replaces ZOR_USER_DOMAIN with a copy; returns the current value.
const char* setUserDomain_(const char* text);
// A non-null text replaces ZOR_STRICT_CHECKING with a copy.
void setStrictChecking_(const char* text);
const char* getDcConfDir_();
const char* getKelmarInstallDir_();
int isDcConfigured_();
// ZOR_DC_TIMEOUT when it is a decimal integer not below 0, else 5.
int getDcTimeout_();
// The first row of confEnvParams named `name` takes a copy of `value` (null leaves
// it unset). 0; -1 for a null name or no such row (zrerrno 3), or no memory (23).
int setParamByName_(const char* name, const char* value);
// The row's value into `buf` when it fits with its terminator (else, and for an
// unset row, the buffer becomes empty); 1. 0 for a null name or buffer, a size
// below 1, or no such row.
int getParamByName_(const char* name, char* buf, int size);

// --- switches of the configuration reader --------------------------------------
// The VAK daemon switch: no daemon of this system sets it. isVakDaemon_ is 1 only
// when it and VAK mode are both on.
int isVakDaemon_();
void setVakDaemon_();
void clearVakDaemon_();
// One-shot switch set by initenv_ just before it runs the reader.
int getConfFromInitenv_();
void setConfFromInitenv_(int on);
// The ZOR_ENABLE_VAK probe switch of readEnableVak_.
int getEnableVakProbe_();
void setEnableVakProbe_(int on);

// --- option words ------------------------------------------------------------------
// Bits of the blank-separated option words (any case): SHORT_PIDLIST 0x1 ...
// PAM_DOK_PING_ENH 0x4000; 0x8000 unless a word is NO_HOST_RUSAGE. Null: 0x8000.
int optionWordsToBits_(const char* text);
// Logs the malformed components of ZOR_HOST_NET_FILTER, if any were recorded
// (nothing in this system records them). Null name: "logBadZorHostNetFIlters".
void logBadZorHostNetFIlters(const char* caller, const char* msg);

