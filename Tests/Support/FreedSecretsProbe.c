/*
 * Preloaded into a program under test (LD_PRELOAD): every heap block released through free() is
 * searched for the texts listed in VELMORA_FREED_SECRETS (separated by newlines) before it is
 * released; each hit writes "freed secret <n>\n" to standard error. A program that keeps its secrets
 * in wiping buffers releases no such block.
 */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void __libc_free(void* pointer);

enum { maxSecrets = 8 };

static const char* secrets[maxSecrets];
static size_t lengths[maxSecrets];
static int loaded = 0;
static int count = 0;

/* Reads the list once, in place in the environment: nothing is allocated here. */
static void load(void) {
    loaded = 1;
    const char* list = getenv("VELMORA_FREED_SECRETS");
    while (list != NULL && *list != '\0' && count < maxSecrets) {
        const char* end = strchr(list, '\n');
        size_t length = end ? (size_t)(end - list) : strlen(list);
        if (length > 0) {
            secrets[count] = list;
            lengths[count] = length;
            ++count;
        }
        list = end ? end + 1 : NULL;
    }
}

void free(void* pointer) {
    if (pointer != NULL) {
        if (!loaded) load();
        size_t size = malloc_usable_size(pointer);
        for (int i = 0; i < count; ++i) {
            if (memmem(pointer, size, secrets[i], lengths[i]) != NULL) {
                char line[] = "freed secret 0\n";
                line[13] = (char)('0' + i);
                (void)!write(2, line, sizeof line - 1);
            }
        }
    }
    __libc_free(pointer);
}
