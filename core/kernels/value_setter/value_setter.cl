// The value setter for float images: every channel of pixel (x, y) of one slice set to `value`.
// Arguments as the launcher sets them: the slice's buffer, its no-data value, width, height,
// slices, channels, row pitch and first element, the value, and an int that is not read.
__kernel void _openclvalue_setter_kernelr32(__global float* data, float nodata, int width,
                                            int height, int slices, int channels, int pitch,
                                            long offset, float value, int unused) {
    const int x = (int)get_global_id(0);
    const int y = (int)get_global_id(1);
    if (x >= width || y >= height || channels < 1) return;
    __global float* pixel = data + offset + (long)pitch * y + (long)channels * x;
    for (int k = 0; k < channels; ++k) pixel[k] = value;
}
