// The program the cache's tests build from a stored text: fills every element of a row-major
// grid with one value.
__kernel void _opencltest_fill_kernelr32(__global float* out, int width, int height, float value,
                                         int unused) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x < width && y < height) out[y * width + x] = value;
}
