/* Preloaded into a run of the tool: every loadable program header with file bytes that the
 * tool sets points 4 bytes further into the file than it was told, as a faulty header rebuild
 * would. The output then loads the wrong bytes, which the tool must notice before putting it
 * in place. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gelf.h>
#include <stddef.h>

typedef int (*UpdatePhdr)(Elf*, int, GElf_Phdr*);

int gelf_update_phdr(Elf* elf, int index, GElf_Phdr* phdr) {
    static UpdatePhdr real;
    if (real == NULL)
        real = (UpdatePhdr)dlsym(RTLD_NEXT, "gelf_update_phdr");
    GElf_Phdr shifted = *phdr;
    if (shifted.p_type == PT_LOAD && shifted.p_filesz != 0 && shifted.p_offset != 0)
        shifted.p_offset += 4;
    return real(elf, index, &shifted);
}
