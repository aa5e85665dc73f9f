// Security contexts and the forwarding wrappers of the operation slots.
#include "grid/support/plugin/secctx.h"

#include <cstdint>
#include <cstdlib>

#include "grid/support/plugin/secplugin.h"

namespace {

// Creates, drives and destroys security contexts, each tied to the operation table of a loaded
// plug-in. Creation finds a registry entry, copies the attribute list and runs the create slot of
// the asked kind; the third kind runs none and only needs slot 24 filled. The later calls check
// their arguments and jump through the table the context points to. That table lives inside the
// registry entry and a context takes no reference on it, so the plug-in must stay loaded until its
// contexts are destroyed.
enum class ctxKind { first, second, third };

// Frees a context with its attribute copy.
void ctxFree(secCtx* ctx)
{
    free(ctx->attributes);
    free(ctx);
}

// Builds the context completely before the plug-in sees it, because a create slot may already ask
// the host for attributes. *out is written only on success, so after a failure the caller's
// pointer keeps its old value.
int ctxCreate(secCtx** out, const secAttr* attrs, const secPluginEntry* e, ctxKind kind)
{
    if (out == nullptr) {
        return SEC_BAD_ARGS;
    }
    auto* ctx = static_cast<secCtx*>(secAlloc_(1, sizeof(secCtx)));
    if (ctx == nullptr) {
        return SEC_NO_MEMORY;
    }
    ctx->ops = const_cast<secOps*>(&e->ops);
    // Counts up to the zero-key record: a list of user, password and end gives count 2, so three
    // records are allocated, two are copied and the third stays zero as the end mark. A null list
    // gives one zero record.
    size_t count = 0;
    if (attrs != nullptr) {
        while (attrs[count].key != 0) {
            ++count;
        }
    }
    // The copy ends with a zero-key record, whatever the caller's list held.
    ctx->attributes = static_cast<secAttr*>(secAlloc_(count + 1, sizeof(secAttr)));
    if (ctx->attributes == nullptr) {
        free(ctx);
        return SEC_NO_MEMORY;
    }
    // The copy is shallow: getter and data pointers are shared with the caller's list, so what
    // data points to must outlive any use the plug-in makes of it.
    for (size_t i = 0; i < count; ++i) {
        ctx->attributes[i] = attrs[i];
    }
    int rc = SEC_OK;
    switch (kind) {
    case ctxKind::first:
        rc = ctx->ops->create(ctx);
        break;
    case ctxKind::second:
        rc = ctx->ops->create2(ctx);
        break;
    case ctxKind::third:
        rc = ctx->ops->op24 == nullptr ? SEC_NOT_PROVIDED : SEC_OK;
        break;
    }
    // Only the host's memory is released here and no destroy slot runs, so a create slot that
    // fails has to clean up after itself.
    if (rc != SEC_OK) {
        ctxFree(ctx);
        return rc;
    }
    *out = ctx;
    return SEC_OK;
}

int createDefault(secCtx** out, const secAttr* attrs, ctxKind kind)
{
    const secPluginEntry* e = secPluginDefaultEntry_();
    if (e == nullptr) {
        return SEC_NO_DEFAULT;
    }
    return ctxCreate(out, attrs, e, kind);
}

int createNamed(secCtx** out, const secAttr* attrs, const char* name, ctxKind kind)
{
    // For the third kind a null name goes on to the lookup, which finds nothing for it, and ends
    // as 21 instead of 1.
    if (name == nullptr && kind != ctxKind::third) {
        return SEC_NO_NAME;
    }
    const secPluginEntry* e = secPluginFindEntry_(name);
    if (e == nullptr) {
        return SEC_NOT_LOADED;
    }
    return ctxCreate(out, attrs, e, kind);
}

// The context does not record its kind, so the caller's choice of function decides which destroy
// slot runs. Clearing the pointer afterwards makes a second call with the same variable return 8
// instead of freeing twice.
int ctxDestroy(secCtx** ctx, bool second)
{
    if (ctx == nullptr || *ctx == nullptr || (*ctx)->ops == nullptr) {
        return SEC_BAD_ARGS;
    }
    const int rc = second ? (*ctx)->ops->destroy2(*ctx) : (*ctx)->ops->destroy(*ctx);
    // The plug-in still holds its state when it reports a failure, so the context is kept and the
    // caller can use it or try again.
    if (rc != SEC_OK) {
        return rc;
    }
    ctxFree(*ctx);
    *ctx = nullptr;
    return SEC_OK;
}

// A context whose table is there (contexts from the creators always have one).
bool hasTable(const secCtx* ctx)
{
    return ctx != nullptr && ctx->ops != nullptr;
}

} // namespace

int secCtxCreate(secCtx** ctx, const secAttr* attrs)
{
    return createDefault(ctx, attrs, ctxKind::first);
}

int secCtxCreateNamed(secCtx** ctx, const secAttr* attrs, const char* name)
{
    return createNamed(ctx, attrs, name, ctxKind::first);
}

int secCtx2Create(secCtx** ctx, const secAttr* attrs)
{
    return createDefault(ctx, attrs, ctxKind::second);
}

int secCtx2CreateNamed(secCtx** ctx, const secAttr* attrs, const char* name)
{
    return createNamed(ctx, attrs, name, ctxKind::second);
}

int secCtx3Create(secCtx** ctx, const secAttr* attrs)
{
    return createDefault(ctx, attrs, ctxKind::third);
}

int secCtx3CreateNamed(secCtx** ctx, const secAttr* attrs, const char* name)
{
    return createNamed(ctx, attrs, name, ctxKind::third);
}

int secCtxDestroy(secCtx** ctx)
{
    return ctxDestroy(ctx, false);
}

int secCtx2Destroy(secCtx** ctx)
{
    return ctxDestroy(ctx, true);
}

int secCtxNextToken(secCtx* ctx, void** data, int* length)
{
    if (!hasTable(ctx) || data == nullptr || length == nullptr) {
        return SEC_BAD_ARGS;
    }
    return ctx->ops->nextToken(ctx, data, length);
}

// The reply and its length go through unchecked; judging an empty or null reply is left to the
// plug-in.
int secCtxAcceptReply(secCtx* ctx, const void* reply, int replyLength, void** data, int* length)
{
    if (!hasTable(ctx) || data == nullptr || length == nullptr) {
        return SEC_BAD_ARGS;
    }
    return ctx->ops->acceptReply(ctx, reply, replyLength, data, length);
}

int secOp7(secCtx* ctx, void* a1, void* a2, void* a3, void* a4)
{
    // Only the last two arguments must be set; a1 and a2 may be null and reach the plug-in as they
    // are.
    if (!hasTable(ctx) || a3 == nullptr || a4 == nullptr) {
        return SEC_BAD_ARGS;
    }
    return ctx->ops->op7(ctx, a1, a2, a3, a4);
}

int secOp8(secCtx* ctx, void* a1, void* a2, void* a3, void* a4)
{
    if (!hasTable(ctx) || a3 == nullptr || a4 == nullptr) {
        return SEC_BAD_ARGS;
    }
    return ctx->ops->op8(ctx, a1, a2, a3, a4);
}

int secCtxControl(secCtx* ctx, int value)
{
    if (!hasTable(ctx) || value == 0) {
        return SEC_BAD_ARGS;
    }
    return ctx->ops->control(ctx, value);
}

int secOp11(secCtx* ctx, int value)
{
    if (!hasTable(ctx) || value == 0) {
        return SEC_BAD_ARGS;
    }
    return ctx->ops->control2(ctx, value);
}

namespace {

using fourArgOp = int (*)(secCtx*, void*, void*, void*, void*);

// The optional pairs 12/13 and 14/15: usable only when both are present.
int pairOp(secCtx* ctx, void* a1, void* a2, void* a3, void* a4, fourArgOp secOps::*mine, fourArgOp secOps::*other)
{
    if (ctx == nullptr || a1 == nullptr || a2 == nullptr || a3 == nullptr || a4 == nullptr) {
        return SEC_BAD_ARGS;
    }
    if (ctx->ops == nullptr || ctx->ops->*mine == nullptr || ctx->ops->*other == nullptr) {
        return SEC_NOT_PROVIDED;
    }
    return (ctx->ops->*mine)(ctx, a1, a2, a3, a4);
}

using queryOp = int (*)(secCtx*);

// The one-argument optional slots 18 to 21.
int queryCall(secCtx* ctx, queryOp secOps::*slot)
{
    if (ctx == nullptr) {
        return SEC_BAD_ARGS;
    }
    // A missing table counts here as an operation not provided (4), whereas the wrappers of
    // required slots answer it with 8.
    if (ctx->ops == nullptr || ctx->ops->*slot == nullptr) {
        return SEC_NOT_PROVIDED;
    }
    return (ctx->ops->*slot)(ctx);
}

} // namespace

int secOp12(secCtx* ctx, void* a1, void* a2, void* a3, void* a4)
{
    return pairOp(ctx, a1, a2, a3, a4, &secOps::op12, &secOps::op13);
}

int secOp13(secCtx* ctx, void* a1, void* a2, void* a3, void* a4)
{
    return pairOp(ctx, a1, a2, a3, a4, &secOps::op13, &secOps::op12);
}

int secOp14(secCtx* ctx, void* a1, void* a2, void* a3, void* a4)
{
    return pairOp(ctx, a1, a2, a3, a4, &secOps::op14, &secOps::op15);
}

int secOp15(secCtx* ctx, void* a1, void* a2, void* a3, void* a4)
{
    return pairOp(ctx, a1, a2, a3, a4, &secOps::op15, &secOps::op14);
}

int secCtxExportToken(secCtx* ctx, char** text, int* length)
{
    if (ctx == nullptr || text == nullptr || length == nullptr) {
        return SEC_BAD_ARGS;
    }
    if (ctx->ops == nullptr || ctx->ops->exportToken == nullptr) {
        return SEC_NOT_PROVIDED;
    }
    return ctx->ops->exportToken(ctx, text, length);
}

// Only the context is checked; a null text or any length is passed on to the plug-in.
int secCtxImportToken(secCtx* ctx, const char* text, int length)
{
    if (ctx == nullptr) {
        return SEC_BAD_ARGS;
    }
    if (ctx->ops == nullptr || ctx->ops->importToken == nullptr) {
        return SEC_NOT_PROVIDED;
    }
    return ctx->ops->importToken(ctx, text, length);
}

int secOp18(secCtx* ctx)
{
    return queryCall(ctx, &secOps::op18);
}

int secCtxCheck(secCtx* ctx)
{
    return queryCall(ctx, &secOps::check);
}

int secOp20(secCtx* ctx)
{
    return queryCall(ctx, &secOps::op20);
}

int secOp21(secCtx* ctx)
{
    return queryCall(ctx, &secOps::op21);
}

// Two results come back: the return value tells whether the query itself worked, *status what the
// plug-in reports about the context.
int secCtxLastError(secCtx* ctx, int* status)
{
    if (ctx == nullptr || status == nullptr) {
        return SEC_BAD_ARGS;
    }
    if (ctx->ops == nullptr || ctx->ops->lastError == nullptr) {
        return SEC_NOT_PROVIDED;
    }
    return ctx->ops->lastError(ctx, status);
}

int secOp23(secCtx* ctx, void* a1, void* a2, void* a3, void* a4)
{
    if (ctx == nullptr) {
        return SEC_BAD_ARGS;
    }
    if (ctx->ops == nullptr || ctx->ops->op23 == nullptr) {
        return SEC_NOT_PROVIDED;
    }
    return ctx->ops->op23(ctx, a1, a2, a3, a4);
}

int secOp24(secCtx* ctx, void* a1)
{
    if (ctx == nullptr) {
        return SEC_BAD_ARGS;
    }
    if (ctx->ops == nullptr || ctx->ops->op24 == nullptr) {
        return SEC_NOT_PROVIDED;
    }
    return ctx->ops->op24(ctx, a1);
}

// Releases with free(), so the text must come from malloc or its kin, such as the allocators in
// the host's callbacks.
void secFreeToken(char** text)
{
    if (text != nullptr && *text != nullptr) {
        free(*text);
        *text = nullptr;
    }
}

// Plain malloc, not secAlloc_: the block is not zeroed and the test allocator has no effect on it.
void* secMalloc(size_t size)
{
    return malloc(size);
}
