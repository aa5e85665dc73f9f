/* The contract between VAK's client library and a security plug-in: a shared
 * library "<name>.so" exporting one entry point, sec_plugin_initialize, which
 * fills the 25-slot operation table from the host's nine callbacks. Shared by the
 * library's plug-in framework and the plug-ins themselves; plain C. */
#ifndef SEC_PLUGIN_H
#define SEC_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct secCtx secCtx;

/* Attribute keys the logons give: the user name, the password, the credential
 * lifetime (decimal text). */
enum { SEC_ATTR_USER = 1, SEC_ATTR_PASSWORD = 3, SEC_ATTR_LIFETIME = 4 };

/* A getter of an attribute: works from `data` into the two results (for the
 * logons a heap text in *(char**)result1 and its length in *(int*)result2);
 * 0 on success. */
typedef int (*secAttrGetter)(int key, void* data, void* result1, void* result2);

/* One attribute; a list ends with a record whose key is 0. */
typedef struct secAttr {
    int key;
    secAttrGetter getter;
    void* data;
} secAttr;

/* The security context: the plug-in's own word, the context's copy of the
 * attribute list, the operation table of the plug-in it was made from. */
struct secCtx {
    uintptr_t privateWord;
    secAttr* attributes;
    struct secOps* ops;
};

/* The plug-in's operation table; every operation returns a status, 0 on success. */
typedef struct secOps {
    void* pluginData;                                                    /* 0: freed by the host with free() */
    int (*finalize)(void);                                               /* 1 */
    int (*create)(secCtx* ctx);                                          /* 2: required */
    int (*nextToken)(secCtx* ctx, void** data, int* length);             /* 3: required; 9 nothing more, 10/11 failed */
    int (*acceptReply)(secCtx* ctx, const void* reply, int replyLength,
                       void** data, int* length);                        /* 4: required; 9 finished, 11 failed */
    int (*destroy)(secCtx* ctx);                                         /* 5: required */
    int (*create2)(secCtx* ctx);                                         /* 6: required */
    int (*op7)(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);     /* 7: required */
    int (*op8)(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);     /* 8: required */
    int (*destroy2)(secCtx* ctx);                                        /* 9: required */
    int (*control)(secCtx* ctx, int value);                              /* 10: required */
    int (*control2)(secCtx* ctx, int value);                             /* 11: required */
    int (*op12)(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);    /* 12, 13: a pair */
    int (*op13)(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
    int (*op14)(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);    /* 14, 15: a pair */
    int (*op15)(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);
    int (*exportToken)(secCtx* ctx, char** text, int* length);           /* 16: text freed by the caller */
    int (*importToken)(secCtx* ctx, const char* text, int length);       /* 17: 18 the credential expired */
    int (*op18)(secCtx* ctx);                                            /* 18 */
    int (*check)(secCtx* ctx);                                           /* 19 */
    int (*op20)(secCtx* ctx);                                            /* 20 */
    int (*op21)(secCtx* ctx);                                            /* 21 */
    int (*lastError)(secCtx* ctx, int* status);                          /* 22: 2 expired, 3 clocks differ, 5 unknown user */
    int (*op23)(secCtx* ctx, void* a1, void* a2, void* a3, void* a4);    /* 23 */
    int (*op24)(secCtx* ctx, void* a1);                                  /* 24: allows third-kind contexts */
} secOps;

/* Number of slots of secOps. */
enum { SEC_OPS_SLOTS = 25 };

/* The host's callbacks, in this order. */
typedef struct secHostCallbacks {
    void* (*calloc_)(size_t count, size_t size);
    void* (*malloc_)(size_t size);
    void (*free_)(void* block);
    void* (*realloc_)(void* block, size_t size);
    char* (*strdup_)(const char* text);
    /* 1 for a null list or result1, a key not in the list or a failing getter;
     * else the getter's (key, data, result1, result2) and 0. */
    int (*getAttribute)(const secAttr* list, int key, void* result1, void* result2);
    /* 8 for a null context or address, else 0 with the context's word / list. */
    int (*getPrivateWord)(secCtx* ctx, uintptr_t* word);
    int (*getAttributes)(secCtx* ctx, secAttr** list);
    /* 8 for a null context, else 0. */
    int (*setPrivateWord)(secCtx* ctx, uintptr_t value);
} secHostCallbacks;

/* The entry point every plug-in exports: 0, or a failure (23 passes through). */
typedef int (*secPluginInitFn)(const secHostCallbacks* host, const char* param, secOps* ops);
#define SEC_PLUGIN_ENTRY "sec_plugin_initialize"

#ifdef __cplusplus
}
#endif

#endif /* SEC_PLUGIN_H */
