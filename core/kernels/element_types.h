// The ten element types the kernels exist for, and the suffix that ends their kernel names
// ("_cudaadder_kernel" + "i16" and so on). Host code and nvcc both compile this header.
#pragma once

#include <cstdint>

namespace tessyl {

template <typename T>
struct ElementSuffix;

#define TESSYL_ELEMENT_SUFFIX(type, text)          \
    template <>                                    \
    struct ElementSuffix<type> {                   \
        static constexpr const char* value = text; \
    };

TESSYL_ELEMENT_SUFFIX(std::int8_t, "i8")
TESSYL_ELEMENT_SUFFIX(std::uint8_t, "u8")
TESSYL_ELEMENT_SUFFIX(std::int16_t, "i16")
TESSYL_ELEMENT_SUFFIX(std::uint16_t, "u16")
TESSYL_ELEMENT_SUFFIX(std::int32_t, "i32")
TESSYL_ELEMENT_SUFFIX(std::uint32_t, "u32")
TESSYL_ELEMENT_SUFFIX(std::int64_t, "i64")
TESSYL_ELEMENT_SUFFIX(std::uint64_t, "u64")
TESSYL_ELEMENT_SUFFIX(float, "r32")
TESSYL_ELEMENT_SUFFIX(double, "r64")

#undef TESSYL_ELEMENT_SUFFIX

// Expands `apply(type, suffix)` once per element type, in the order of the table above; for
// the families of kernels that are declared and defined one per type.
#define TESSYL_FOR_EACH_ELEMENT_TYPE(apply)                                          \
    apply(std::int8_t, i8) apply(std::uint8_t, u8) apply(std::int16_t, i16)          \
        apply(std::uint16_t, u16) apply(std::int32_t, i32) apply(std::uint32_t, u32) \
            apply(std::int64_t, i64) apply(std::uint64_t, u64) apply(float, r32)     \
                apply(double, r64)

}  // namespace tessyl
