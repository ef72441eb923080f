// For the SDK's own tests, fuzzer and benchmarks: the reader's protected state, reached the way
// the reader's header documents (a derived class forming member pointers). Not part of the
// libraries' interface.
#pragma once

#include "sdk/zfs/zfs.h"

namespace zfscan::tooling {

struct ReaderState : zfs::ZFSLinebyline {
    static int pixels(const ZFSLinebyline& r) { return r.*(&ReaderState::m_pixelsPerLine); }
    static int gridWidth(const ZFSLinebyline& r) { return r.*(&ReaderState::m_imageWidth); }
    static const zfs::ZFLineAccess& access(const ZFSLinebyline& r) {
        return r.*(&ReaderState::m_lineAccess);
    }
    static double rfComp(const ZFSLinebyline& r) { return (r.*(&ReaderState::RfComp))(access(r)); }
    static double rfCompThrough(const ZFSLinebyline& r, const zfs::ZFLineAccess& a) {
        return (r.*(&ReaderState::RfComp))(a);
    }
};

}  // namespace zfscan::tooling
