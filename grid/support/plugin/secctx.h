// Security contexts of VAK's client library: creation from the default or a named
// plug-in with a copy of the caller's attribute list, destruction, and one thin
// wrapper per operation slot that checks its arguments (8 when a check fails, 4
// for an optional slot the plug-in lacks) and otherwise returns the plug-in's
// status unchanged. The logons of the kernel and the service controller use them.
#pragma once
#include <cstddef>

#include "grid/support/plugin/sec_plugin.h"

// Creation: 0 with the new context in *ctx; 2 no default plug-in, 1 a null name
// (first and second kind), 21 no plug-in of that name, 8 a null address, 7 no
// memory, 4 no slot 24 (third kind), or the plug-in's create status. A null list
// counts as empty.
int secCtxCreate(secCtx** ctx, const secAttr* attrs);
int secCtxCreateNamed(secCtx** ctx, const secAttr* attrs, const char* name);
int secCtx2Create(secCtx** ctx, const secAttr* attrs);
int secCtx2CreateNamed(secCtx** ctx, const secAttr* attrs, const char* name);
int secCtx3Create(secCtx** ctx, const secAttr* attrs);
int secCtx3CreateNamed(secCtx** ctx, const secAttr* attrs, const char* name);

// Destruction through slot 5 (9): a non-zero status is returned and the context
// stays; on 0 the context and its list are freed and *ctx cleared. 8 for a null
// address or context.
int secCtxDestroy(secCtx** ctx);
int secCtx2Destroy(secCtx** ctx);

int secCtxNextToken(secCtx* ctx, void** data, int* length);
int secCtxAcceptReply(secCtx* ctx, const void* reply, int replyLength, void** data, int* length);
int secOp7(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
int secOp8(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
int secCtxControl(secCtx* ctx, int value);
int secOp11(secCtx* ctx, int value);
int secOp12(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
int secOp13(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
int secOp14(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
int secOp15(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
int secCtxExportToken(secCtx* ctx, char** text, int* length);
int secCtxImportToken(secCtx* ctx, const char* text, int length);
int secOp18(secCtx* ctx);
int secCtxCheck(secCtx* ctx);
int secOp20(secCtx* ctx);
int secOp21(secCtx* ctx);
int secCtxLastError(secCtx* ctx, int* status);
int secOp23(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
int secOp24(secCtx* ctx, void* a1);

// Frees *text when both are set and clears it; an allocation with malloc.
void secFreeToken(char** text);
void* secMalloc(size_t size);
