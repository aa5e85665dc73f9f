// Fuzz target: the topology tree of a host record: nested nodes with typed
// attributes, bounded in depth, attributes, children and string size. A tree
// that decodes encodes again into exactly topoNodeXdrSize bytes (no more than
// it was read from: a string value ends at its first NUL), decodes from them
// again, and copies, filters and collapses without fault.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/conf/topology.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::Stream s(in);
    topoNode root;
    fuzz::check(initTopoNode_(&root) == 0);
    if (xdr_topoNode(&s.xdrs, &root)) {
        const int want = topoNodeXdrSize(&root);
        fuzz::check(want > 0 && static_cast<u_int>(want) <= xdr_getpos(&s.xdrs));
        std::vector<char> out(static_cast<size_t>(want));
        XDR enc;
        xdrmem_create(&enc, out.data(), static_cast<u_int>(want), XDR_ENCODE);
        fuzz::check(xdr_topoNode(&enc, &root) != 0 && xdr_getpos(&enc) == static_cast<u_int>(want));
        xdr_destroy(&enc);

        XDR dec;
        xdrmem_create(&dec, out.data(), static_cast<u_int>(want), XDR_DECODE);
        topoNode again;
        fuzz::check(initTopoNode_(&again) == 0);
        fuzz::check(xdr_topoNode(&dec, &again) != 0);
        xdr_destroy(&dec);
        clearTopoNode_(&again);

        topoNode* copy = dupTopoTree_(&root);
        if (copy != nullptr) {
            freeTopoNode_(copy);
        }
        const uint16_t ids[] = {0, 1, 3};
        topoNode* some = topoFilterPUs(&root, ids, 3);
        if (some != nullptr) {
            freeTopoNode_(some);
        }
        topoNode* flat = topoCollapse(&root);
        if (flat != nullptr) {
            freeTopoNode_(flat);
        }
        topoCountKind(&root, TOPO_PU);
        char mem[topoMemTextSize];
        topoFormatMemory(&root, 2, mem, 1);
        char* pus = nullptr;
        if (topoListPUs(&root, &pus, 1) == 0) {
            free(pus);
        }
    }
    clearTopoNode_(&root);
    return 0;
}
