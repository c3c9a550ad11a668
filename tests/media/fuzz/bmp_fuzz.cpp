// libFuzzer target: arbitrary bytes as a logo file through the BMP header check,
// the pixel readers and the logo loader. Built with clang++ -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/bmp_file.h"

// The install folder of the unit; nothing is looked up there in this run.
const char* base_dir() { return "/nodu/"; }

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The loader's messages would flood the run. Inputs are written as f.bmp into
    // the working directory, a folder of the run's own (run_fuzz.sh).
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int width = 0, height = 0, bits = 0;
    const int accepted = bmp_check_header(data, size, &width, &height, &bits);
    if (accepted && (size < bmp_header_size || (bits != 24 && bits != 32) || height < 0))
        __builtin_trap();

    FILE* f = fopen("f.bmp", "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    osd_bitmap logo;
    osd_load_bmp(logo, "f.bmp");
    if (logo.width < 0 || logo.height < 0 || (logo.width == 0) != (logo.height == 0))
        __builtin_trap();
    if (int64_t(logo.pixels->size) != int64_t(logo.width) * logo.height * 4)
        __builtin_trap();
    if (logo.width && !accepted)
        __builtin_trap();

    // The readers with a buffer smaller than the header may promise.
    std::vector<uint8_t> small(64);
    bmp_read_24(small.data(), small.size(), &width, &height, "f.bmp");
    bmp_read_32(small.data(), small.size(), &width, &height, "f.bmp");
    bmp_read_24_packed(small.data(), small.size(), &width, &height, "f.bmp");
    return 0;
}
