// Images with storage for tests, made without the container's own allocation, and whole-storage
// transfers between an image and a host vector.
//
//   auto img = test_images::make_image<float>(DeviceType::OpenCL, 5, 3, 2, 3);
//   test_images::write_storage(img, values);       // values.size() == storage_elements(img)
//   ... run something on img ...
//   std::vector<float> out = test_images::read_storage(img);
//
// Everything goes through the library's own memory operations on the calling thread's current
// device of the image's type, so that device must be selected first (and, for CUDA, be a device
// of the runtime double). Failures of those operations are thrown as the library throws them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/DeviceType.h"
#include "core/gpgpu/memory.h"
#include "core/image/Pointer.h"
#include "core/image/ZadImageEx.h"

namespace test_images {

using tessyl::DeviceType;
using tessyl::Pointer;

// Elements from the start of an image's storage through the end of its last row:
// offset + slices x height x pitch, which is all of the storage of an image from make_image.
template <typename T>
std::uint64_t storage_elements(const tessyl::ZadImageEx<T>& image) {
    return static_cast<std::uint64_t>(image.offset) + static_cast<std::uint64_t>(image.slices) *
                                                          static_cast<std::uint64_t>(image.height) *
                                                          static_cast<std::uint64_t>(image.pitch);
}

// A width x height x slices image of `channels` interleaved channels whose rows are `pitch`
// elements apart (0: packed, channels x width) and whose first element sits `offset` elements
// into a storage block of exactly offset + slices x height x pitch elements; `pitched` is only
// recorded. The image is the one share of its storage (count 1); nodata is -1.
template <typename T>
tessyl::ZadImage<T> make_image(DeviceType type, std::int32_t width, std::int32_t height,
                               std::int32_t slices, std::int32_t channels, std::int32_t pitch = 0,
                               std::int64_t offset = 0, bool pitched = false) {
    tessyl::ZadImage<T> image(type);
    // The count cell comes first: from then on the image frees whatever it holds.
    image.countCell = tessyl::cpu::memory_alloc<std::int32_t>(1);
    *static_cast<std::int32_t*>(image.countCell.data) = 1;
    image.width = width;
    image.height = height;
    image.slices = slices;
    image.channels = channels;
    image.pitch = pitch != 0 ? pitch : channels * width;
    image.offset = offset;
    image.pitched = pitched;
    const std::uint64_t count = storage_elements(image);
    switch (type) {
        case DeviceType::CPU:
            image.storage = tessyl::cpu::memory_alloc<T>(count);
            break;
        case DeviceType::CUDA:
            image.storage = tessyl::cuda::memory_alloc<T>(count);
            break;
        case DeviceType::OpenCL:
            image.storage = tessyl::opencl::memory_alloc<T>(count);
            break;
        default:
            throw std::invalid_argument("make_image: no backend for this device type");
    }
    return image;
}

// How many images share `image`'s storage (0 for an image that holds no share).
template <typename T>
std::int32_t share_count(const tessyl::ZadImageEx<T>& image) {
    return image.countCell.data == nullptr
               ? 0
               : *static_cast<const std::int32_t*>(image.countCell.data);
}

namespace detail {

// One transfer of `count` elements between host memory and the start of `image`'s storage.
template <typename T>
void transfer(const tessyl::ZadImageEx<T>& image, T* host, std::uint64_t count, bool toImage) {
    const Pointer h{DeviceType::CPU, count * sizeof(T), host};
    const Pointer& d = image.storage;
    switch (static_cast<DeviceType>(image.deviceType)) {
        case DeviceType::CPU:
            return toImage ? tessyl::cpu::copy_data_h2h<T>(d, h, 0, 0, count)
                           : tessyl::cpu::copy_data_h2h<T>(h, d, 0, 0, count);
        case DeviceType::CUDA:
            return toImage ? tessyl::cuda::copy_data_h2d<T>(d, h, 0, 0, count)
                           : tessyl::cuda::copy_data_d2h<T>(h, d, 0, 0, count);
        case DeviceType::OpenCL:
            return toImage ? tessyl::opencl::copy_data_h2d<T>(d, h, 0, 0, count)
                           : tessyl::opencl::copy_data_d2h<T>(h, d, 0, 0, count);
        default:
            throw std::invalid_argument("test_images: no backend for this device type");
    }
}

}  // namespace detail

// The first storage_elements(image) elements of the storage, on the host.
template <typename T>
std::vector<T> read_storage(const tessyl::ZadImageEx<T>& image) {
    std::vector<T> out(storage_elements(image));
    detail::transfer(image, out.data(), out.size(), false);
    return out;
}

// Overwrites the first storage_elements(image) elements of the storage; `values` must hold
// exactly that many.
template <typename T>
void write_storage(tessyl::ZadImageEx<T>& image, std::vector<T> values) {
    if (values.size() != storage_elements(image)) {
        throw std::length_error("write_storage: " + std::to_string(values.size()) + " values for " +
                                std::to_string(storage_elements(image)) + " elements");
    }
    detail::transfer(image, values.data(), values.size(), true);
}

}  // namespace test_images
