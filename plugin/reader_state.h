// The reader keeps the line width, the panorama grid's width, the reflectance window and the
// compensated reflectance to itself (protected); a class derived from it may reach them through
// member pointers, which is how the plug-in reads them. Never constructed: readers come only from
// the SDK.
#pragma once

#include "sdk/zfs/zfs.h"

namespace korvel {

struct ReaderState : zfs::ZFSLinebyline {
    static int pixelsPerLine(const zfs::ZFSLinebyline& r) {
        return r.*(&ReaderState::m_pixelsPerLine);
    }
    // Width of the grid physical2image maps into.
    static int imageWidth(const zfs::ZFSLinebyline& r) { return r.*(&ReaderState::m_imageWidth); }
    static const zfs::ZFLineAccess& lineAccess(const zfs::ZFSLinebyline& r) {
        return r.*(&ReaderState::m_lineAccess);
    }
    static double rfComp(const zfs::ZFSLinebyline& r) {
        return (r.*(&ReaderState::RfComp))(lineAccess(r));
    }
};

}  // namespace korvel
