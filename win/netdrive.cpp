// Network-drive connections kept in the state file "netdrives".
#include "win/netdrive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "win/accounts.h"
#include "win/lasterror.h"
#include "win/root.h"
#include "win/statefile.h"

namespace win {

namespace {

// Keeps drive connections as text lines in one state file: which shares exist, and which letter
// stands for which share. Both public calls take stateLock first, load the whole file with
// readState, change the list in memory and save it with writeState. The lock must span the read
// and the write, or two processes could pick the same letter or lose each other's change. Shares
// are only read and carried over; no call here adds one.
struct netState {
    std::vector<std::string> shares;
    std::vector<std::pair<std::string, std::string>> uses;  // drive, share
};

// Adds the file's entries to st; a missing file counts as an empty state. Words are split at
// blanks, so a share name with a blank in it has one word too many and the read fails with
// ERROR_INVALID_DATA.
DWORD readState(netState* st)
{
    std::ifstream in(statePath("netdrives"));
    if (!in)
        return ERROR_SUCCESS;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key, a, b, extra;
        if (!(ls >> key) || key[0] == '#')
            continue;
        if (key == "share" && (ls >> a) && !(ls >> extra))
            st->shares.push_back(a);
        else if (key == "use" && (ls >> a >> b) && !(ls >> extra) && a.size() == 2 && a[1] == ':')
            st->uses.emplace_back(a, b);
        else
            return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

// Rewrites the whole file from st, so comment lines that readState skipped are not carried over.
DWORD writeState(const netState& st)
{
    std::string text;
    for (const auto& s : st.shares)
        text += "share " + s + "\n";
    for (const auto& u : st.uses)
        text += "use " + u.first + " " + u.second + "\n";
    return writeStateFile(statePath("netdrives"), text);
}

// Holds the state file's lock while a change is made.
class stateLock {
public:
    stateLock()
    {
        if (ensureStateDir(nullptr) == ERROR_SUCCESS)
            fd_ = ::open(statePath("netdrives.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~stateLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace

DWORD WNetUseConnectionA(void*, NETRESOURCEA* resource, LPCSTR password, LPCSTR user, DWORD flags,
                         LPSTR accessName, DWORD* bufferSize, DWORD* resultFlags)
{
    if (resource == nullptr || resource->lpRemoteName == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (password != nullptr || user != nullptr || resource->dwType != RESOURCETYPE_DISK ||
        (resource->lpLocalName != nullptr && *resource->lpLocalName != '\0') || (flags & CONNECT_REDIRECT) == 0)
        return ERROR_NOT_SUPPORTED;
    if (accessName == nullptr || bufferSize == nullptr)
        return ERROR_INVALID_PARAMETER;
    stateLock lock;
    if (!lock.held())
        return errnoToWinError(errno);
    netState st;
    DWORD rc = readState(&st);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::string share = resource->lpRemoteName;
    bool listed = false;
    for (const auto& s : st.shares)
        listed = listed || sameText_(s, share);
    if (!listed)
        return ERROR_BAD_NET_NAME;
    std::string drive;
    for (const auto& u : st.uses)
        if (sameText_(u.second, share))
            drive = u.first;
    // Goes from Z down to D and stops once drive is set, so a reused letter skips the search. c +
    // 32 is the lower-case form: with z: and Y: in use the result is X:.
    for (char c = 'Z'; drive.empty() && c >= 'D'; c--) {
        bool used = false;
        for (const auto& u : st.uses)
            used = used || (u.first[0] == c || u.first[0] == c + 32);
        if (!used)
            drive = std::string(1, c) + ":";
    }
    if (drive.empty())
        return ERROR_NO_MORE_DEVICES;
    // Checked before anything is saved, so a short buffer leaves no new connection behind. Z: with
    // its final zero needs 3 bytes: a size of 2 gives ERROR_MORE_DATA and sets the size to 3.
    if (*bufferSize < drive.size() + 1) {
        *bufferSize = static_cast<DWORD>(drive.size() + 1);
        return ERROR_MORE_DATA;
    }
    // Stays false just for a letter the search picked; a reused one is already in the file, which
    // is then not rewritten.
    bool known = false;
    for (const auto& u : st.uses)
        known = known || u.first == drive;
    if (!known) {
        st.uses.emplace_back(drive, share);
        rc = writeState(st);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    std::memcpy(accessName, drive.c_str(), drive.size() + 1);
    if (resultFlags != nullptr)
        *resultFlags = CONNECT_LOCALDRIVE;
    return ERROR_SUCCESS;
}

DWORD WNetCancelConnection2A(LPCSTR name, DWORD, BOOL)
{
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    stateLock lock;
    if (!lock.held())
        return errnoToWinError(errno);
    netState st;
    DWORD rc = readState(&st);
    if (rc != ERROR_SUCCESS)
        return rc;
    for (size_t i = 0; i < st.uses.size(); i++) {
        if (sameText_(st.uses[i].first, name)) {
            // The loop ends here because erase shifts the later entries. The share itself stays
            // listed and can be connected again.
            st.uses.erase(st.uses.begin() + static_cast<long>(i));
            return writeState(st);
        }
    }
    return ERROR_NOT_CONNECTED;
}

} // namespace win
