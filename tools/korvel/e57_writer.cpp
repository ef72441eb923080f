/*
 * Writes one scan as an ASTM E57 file in a single forward pass. writeE57 checks the scan, lists
 * the point record's fields, and has plan work out every section's logical offset before anything
 * is written, because the file header, the points section header, the index and the XML all name
 * positions that come later. buildXml then produces the XML with those offsets converted to
 * physical ones. The bytes go through PagedWriter, which cuts them into 1024-byte pages that each
 * end with a CRC-32C, and hands them to OutputFile in batches. The order written is: file header,
 * points section (header, data packets, index packet), optional PNG blob, XML; a mismatch between
 * the plan and the actual position throws logic_error.
 */
#include "tools/korvel/e57_writer.h"

#include <pugixml.hpp>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace korvel::host {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "the binary sections are written from memory as little-endian values");

// ---- CRC-32C --------------------------------------------------------------------------------

namespace {

// Because the polynomial is in reflected form, the table build and both CRC loops shift right and
// take the low byte of the running value.
constexpr std::uint32_t kCastagnoli = 0x82F63B78u;  // reflected polynomial

// Eight tables for slicing by eight: t[0][i] is the remainder of byte i alone, and t[s][i] is
// t[s-1][i] carried through one more zero byte, so t[s] gives the effect of a byte that has s more
// bytes after it in an eight-byte block.
struct CrcTables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    constexpr CrcTables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Plain bitwise division of one byte: eight shifts, xoring in the polynomial whenever
            // the bit shifted out is set.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? kCastagnoli : 0u);
            t[0][i] = c;
        }
        for (std::size_t s = 1; s < 8; ++s)
            for (std::size_t i = 0; i < 256; ++i)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
    }
};
// Built at compile time, so crcSoftware never sees the tables half-initialised, even when it is
// called during static initialisation.
constexpr CrcTables kCrcTables;

// Takes and returns the raw register; crc32c adds the initial all-ones value and the final
// inversion.
std::uint32_t crcSoftware(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
    const auto& t = kCrcTables.t;
    while (n >= 8) {
        std::uint64_t v;
        // memcpy avoids an unaligned read. On a little-endian machine the block's first byte lands
        // in the low bits, which is why that byte goes through t[7], the table for the byte
        // furthest from the block's end.
        std::memcpy(&v, p, 8);
        v ^= crc;
        crc = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^
              t[4][(v >> 24) & 0xFF] ^ t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^
              t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// The processor's own CRC-32C instruction: the checksums of a large scan's pages cost a few times
// less than through the tables.
__attribute__((target("sse4.2"))) std::uint32_t crcHardware(std::uint32_t crc,
                                                            const std::uint8_t* p,
                                                            std::size_t n) noexcept {
    // The 64-bit form of the instruction works on a 64-bit register whose upper half stays zero,
    // hence the widening here and the narrowing below.
    std::uint64_t c = crc;
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c = __builtin_ia32_crc32di(c, v);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}
bool hasCrcInstruction() noexcept {
    // Asked once, and only after the processor's features are read: a static initialiser may run
    // before the runtime's own.
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2") != 0);
    return has;
}
#endif

}  // namespace

// Both paths compute the same CRC-32C, so a file is identical whichever one runs. An empty input
// returns ~0xFFFFFFFF, which is 0.
std::uint32_t crc32c(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    if (hasCrcInstruction()) return ~crcHardware(0xFFFFFFFFu, p, size);
#endif
    return ~crcSoftware(0xFFFFFFFFu, p, size);
}

namespace {

// ---- Pages ----------------------------------------------------------------------------------

constexpr std::uint64_t kPageSize = 1024;
constexpr std::uint64_t kPayload = kPageSize - 4;  // each page ends with its checksum

// Maps an offset in the page-free logical stream to a file offset by skipping four checksum bytes
// per full page. Logical 2500 is page 2500 / 1020 = 2, so 2 × 1024 + 460 = 2508. Every file offset
// written below goes through this; section and XML lengths stay logical.
constexpr std::uint64_t physicalOf(std::uint64_t logical) {
    return logical / kPayload * kPageSize + logical % kPayload;
}
// Rounds v up to a multiple of a (a must be nonzero): alignUp(1283, 4) = 1284, and an aligned
// value is unchanged.
constexpr std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}

// The logical byte stream cut into pages, each sealed with the CRC-32C of its payload (stored
// big-endian), handed to the file a batch of pages at a time.
class PagedWriter {
  public:
    // The batch holds 256 whole pages (256 KiB) and is handed to the file in one write once it is
    // full.
    explicit PagedWriter(OutputFile& out) : out_(out), batch_(kBatchPages * kPageSize) {}

    std::uint64_t logical() const noexcept { return logical_; }

    // Copies only as much as fits in the current page's payload and seals each page that fills, so
    // one call can span many pages. logical_ counts payload bytes only.
    void write(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            const std::size_t n = std::min<std::size_t>(size, kPayload - fill_);
            std::memcpy(page() + fill_, p, n);
            fill_ += n;
            logical_ += n;
            p += n;
            size -= n;
            if (fill_ == kPayload) seal();
        }
    }
    // Zeros go through write from a fixed 256-byte block, so padding is sealed and checksummed
    // like any other data.
    void zeros(std::uint64_t count) {
        static constexpr std::array<std::uint8_t, 256> kZero{};
        while (count > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZero.size()));
            write(kZero.data(), n);
            count -= n;
        }
    }
    // Advances to a planned offset. A target behind the current position means that the planned
    // sizes and the written sizes differ.
    void padTo(std::uint64_t logical) {
        if (logical < logical_) throw std::logic_error("e57 layout: a section overlaps another");
        zeros(logical - logical_);
    }
    // The last page, zero-filled, and everything still held.
    void finish() {
        // With fill_ at zero the last page is already sealed and no empty page is added. Otherwise
        // the zero padding fills it to 1020 bytes, and that write seals it.
        if (fill_ > 0) {
            zeros(kPayload - fill_);
        }
        drain();
    }

  private:
    static constexpr std::size_t kBatchPages = 256;
    std::uint8_t* page() { return batch_.data() + pages_ * kPageSize; }
    // The checksum covers the 1020 payload bytes only and is stored high byte first. A batch that
    // reaches 256 pages is drained at once, so page() never points past batch_.
    void seal() {
        std::uint8_t* p = page();
        const std::uint32_t crc = crc32c(p, kPayload);
        p[kPayload + 0] = static_cast<std::uint8_t>(crc >> 24);
        p[kPayload + 1] = static_cast<std::uint8_t>(crc >> 16);
        p[kPayload + 2] = static_cast<std::uint8_t>(crc >> 8);
        p[kPayload + 3] = static_cast<std::uint8_t>(crc);
        fill_ = 0;
        if (++pages_ == kBatchPages) drain();
    }
    // Hands over sealed pages only. It runs when a batch fills and from finish.
    void drain() {
        if (pages_ > 0) out_.write(batch_.data(), pages_ * kPageSize);
        pages_ = 0;
    }

    OutputFile& out_;
    std::vector<std::uint8_t> batch_;
    std::size_t pages_ = 0;  // sealed pages in the batch
    std::size_t fill_ = 0;   // bytes of the current page's payload
    std::uint64_t logical_ = 0;
};

// Copies v's bytes in native (little-endian) order and advances the cursor; the caller must leave
// room for sizeof v bytes.
template <typename T>
void put(std::uint8_t*& p, T v) {
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
}

// ---- The point record -----------------------------------------------------------------------

enum class Kind { Double, Single, Bits };

// One stream of the point record, in the order the streams appear in each data packet and in the
// XML prototype.
struct Field {
    const char* name;
    Kind kind;
    std::int64_t minimum = 0;  // Bits: the stored value is v - minimum in `bits` bits
    std::int64_t maximum = 0;
    int bits = 0;
};

// The smallest width that holds every value from minimum to maximum. 0..255 is a range of 256 and
// gives 8 bits; 0..999 gives 10. A one-value range gives 0 bits, and such a field then takes no
// bytes in any packet.
int bitsFor(std::int64_t minimum, std::int64_t maximum) {
    const auto range = static_cast<std::uint64_t>(maximum - minimum) + 1;
    int bits = 0;
    while ((std::uint64_t{1} << bits) < range) ++bits;
    return bits;
}

// The reader takes a bit-packed stream in words of the smallest of 1, 2, 4 or 8 bytes that holds
// one value; a stream ends on a whole word.
std::uint64_t wordBytes(int bits) {
    // For example, 10 bits gives 2-byte words, and 0 bits gives 1.
    return bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
}

// A multiple of 64, so that a full packet's bit-packed streams end on a whole 8-byte word and
// the next packet's part of each stream starts on one; small enough that a packet of the widest
// record stays far below the 64 KiB a packet may hold.
constexpr std::int64_t kRecordsPerPacket = 1024;
// At most this many entries in the one index packet: it then names every n-th data packet.
constexpr std::int64_t kMaxIndexEntries = 2048;

// Bytes of one field's stream for `records` values. A packed stream rounds up to whole bytes and
// then to whole words: 452 values of 10 bits are 4520 bits, 565 bytes, and 566 once aligned.
std::uint64_t streamBytes(const Field& f, std::int64_t records) {
    const auto n = static_cast<std::uint64_t>(records);
    switch (f.kind) {
        case Kind::Double:
            return 8 * n;
        case Kind::Single:
            return 4 * n;
        case Kind::Bits:
            return alignUp((n * static_cast<std::uint64_t>(f.bits) + 7) / 8, wordBytes(f.bits));
    }
    return 0;
}

// Six fixed bytes (type, flags, length, stream count), then a 16-bit byte count per stream,
// matching what writeE57 puts before the streams.
std::uint64_t packetHeaderBytes(const std::vector<Field>& fields) {
    return 6 + 2 * fields.size();
}

// Example with no colour, a 10-bit row and an 11-bit column at 1024 records: 18 + 3 × 8192 + 4096
// + 1280 + 1408 = 31378, padded to 31380.
std::uint64_t packetBytes(const std::vector<Field>& fields, std::int64_t records) {
    std::uint64_t bytes = packetHeaderBytes(fields);
    for (const Field& f : fields) bytes += streamBytes(f, records);
    return alignUp(bytes, 4);
}

// Appends `count` values, each v - minimum in `bits` bits, least significant bit first.
class BitPacker {
  public:
    // out must have room for ceil(count × bits / 8) bytes, and each value must lie between minimum
    // and minimum + 2^bits − 1.
    BitPacker(std::uint8_t* out, int bits, std::int64_t minimum)
        : out_(out), bits_(bits), minimum_(minimum) {}
    void add(std::int64_t value) {
        const auto v = static_cast<std::uint64_t>(value - minimum_);
        // v goes above the have_ bits already held. Bits that shift past bit 63 are lost here and
        // carried over below.
        acc_ |= v << have_;
        have_ += bits_;
        if (have_ >= 64) {
            put(out_, acc_);
            have_ -= 64;
            // The carry is the part of v that missed the full word. With 10 bits and 60 held, 4
            // bits go into the word and v >> 4 keeps the other 6. When nothing is left over, the
            // shift is skipped.
            acc_ = have_ > 0 ? v >> (bits_ - have_) : 0;
        }
    }
    // The bytes still held; returns the end of what was written.
    std::uint8_t* finish() {
        // Writes ceil(have_ / 8) bytes, low byte first, in the same order put() gives whole words;
        // with 4 bits held, one byte is written.
        for (int b = 0; b < have_; b += 8) *out_++ = static_cast<std::uint8_t>(acc_ >> b);
        return out_;
    }

  private:
    std::uint8_t* out_;
    int bits_;
    std::int64_t minimum_;
    std::uint64_t acc_ = 0;
    int have_ = 0;
};

// ---- XML ------------------------------------------------------------------------------------

std::string number(double v) {
    char buf[64];
    // With no format given, to_chars writes the shortest text that reads back as the same value,
    // so numbers in the XML round-trip exactly.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
// A separate float overload keeps single limits short: 0.1f printed as a double would read
// 0.10000000149011612.
std::string number(float v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

pugi::xml_node element(pugi::xml_node parent, const char* name, const char* type) {
    pugi::xml_node node = parent.append_child(name);
    node.append_attribute("type") = type;
    return node;
}
void addString(pugi::xml_node parent, const char* name, const std::string& value) {
    element(parent, name, "String").append_child(pugi::node_pcdata).set_value(value.c_str());
}
void addInteger(pugi::xml_node parent, const char* name, std::int64_t value) {
    element(parent, name, "Integer")
        .append_child(pugi::node_pcdata)
        .set_value(std::to_string(value).c_str());
}
void addFloat(pugi::xml_node parent, const char* name, double value) {
    element(parent, name, "Float").append_child(pugi::node_pcdata).set_value(number(value).c_str());
}
pugi::xml_node addVector(pugi::xml_node parent, const char* name) {
    pugi::xml_node node = element(parent, name, "Vector");
    node.append_attribute("allowHeterogeneousChildren") = "1";
    return node;
}

// Two 64-bit draws give the 128 bits: hi fills the first three groups and lo the last two, after
// the fixed version and variant bits are set.
std::string newGuid(std::mt19937_64& random) {
    std::uint64_t hi = random(), lo = random();
    hi = (hi & ~0xF000ull) | 0x4000ull;              // version 4
    lo = (lo & ~(0xC0ull << 56)) | (0x80ull << 56);  // the variant of RFC 4122
    char text[40];
    std::snprintf(text, sizeof text, "{%08llX-%04llX-%04llX-%04llX-%012llX}",
                  static_cast<unsigned long long>(hi >> 32),
                  static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                  static_cast<unsigned long long>(hi & 0xFFFF),
                  static_cast<unsigned long long>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

// Seconds on the GPS time scale: from 1980-01-06 00:00:00 UTC, without leap seconds, so ahead
// of UTC by the 18 inserted since then (none has been announced after 2016's).
double gpsNow() {
    constexpr double kGpsEpochUnix = 315964800.0;
    constexpr double kLeapSeconds = 18.0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kGpsEpochUnix + kLeapSeconds;
}

// Rotation comes from the upper 3 × 3 block and translation from the last column. Normalising
// removes the scale a not quite orthonormal matrix leaves in the quaternion.
void addPose(pugi::xml_node parent, const Eigen::MatrixXd& pose) {
    const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
    Eigen::Quaterniond q(r);
    q.normalize();
    // q and −q give the same rotation; keeping w non-negative picks one of them.
    if (q.w() < 0) q.coeffs() *= -1.0;  // one of the two, the same every time
    pugi::xml_node node = element(parent, "pose", "Structure");
    pugi::xml_node rotation = element(node, "rotation", "Structure");
    addFloat(rotation, "w", q.w());
    addFloat(rotation, "x", q.x());
    addFloat(rotation, "y", q.y());
    addFloat(rotation, "z", q.z());
    pugi::xml_node translation = element(node, "translation", "Structure");
    addFloat(translation, "x", pose(0, 3));
    addFloat(translation, "y", pose(1, 3));
    addFloat(translation, "z", pose(2, 3));
}

// Collects pugixml's output in memory, so the XML's exact size is known before the file header is
// written.
struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
};

// Logical offsets of each part, in writing order.
struct Layout {
    std::int64_t records = 0;
    std::int64_t packets = 0;  // at least one, empty for a scan without points
    std::int64_t indexStride = 1;
    std::int64_t indexEntries = 0;
    std::uint64_t pointsStart = 0;  // logical offsets
    std::uint64_t dataStart = 0;
    std::uint64_t indexStart = 0;
    std::uint64_t pointsEnd = 0;
    std::uint64_t blobStart = 0;
    std::uint64_t blobEnd = 0;
    std::uint64_t xmlStart = 0;
};

constexpr std::uint64_t kFileHeaderBytes = 48;
constexpr std::uint64_t kPointsHeaderBytes = 32;
constexpr std::uint64_t kBlobHeaderBytes = 16;
constexpr std::uint64_t kSectionAlign = 8;

// With 2500 records there are 3 packets, the last holding 452 records, a stride of 1 and 3 index
// entries. With 5000000 records there are 4883 packets, a stride of 3 and 1628 entries.
Layout plan(const std::vector<Field>& fields, std::int64_t records, std::uint64_t blobBytes) {
    Layout l;
    l.records = records;
    l.packets = std::max<std::int64_t>(1, (records + kRecordsPerPacket - 1) / kRecordsPerPacket);
    l.indexStride = (l.packets + kMaxIndexEntries - 1) / kMaxIndexEntries;
    l.indexEntries = (l.packets + l.indexStride - 1) / l.indexStride;
    // The points section starts right after the 48-byte file header, which is already a multiple
    // of 8.
    l.pointsStart = alignUp(kFileHeaderBytes, kSectionAlign);
    l.dataStart = l.pointsStart + kPointsHeaderBytes;
    // With zero records this is 0: one packet that holds only its header bytes.
    const std::int64_t lastRecords = records - (l.packets - 1) * kRecordsPerPacket;
    l.indexStart =
        l.dataStart +
        static_cast<std::uint64_t>(l.packets - 1) * packetBytes(fields, kRecordsPerPacket) +
        packetBytes(fields, lastRecords);
    // The index packet is a 16-byte header plus 16 bytes per entry.
    l.pointsEnd = l.indexStart + 16 + 16 * static_cast<std::uint64_t>(l.indexEntries);
    l.blobStart = alignUp(l.pointsEnd, kSectionAlign);
    // Without a PNG there is no blob section, and the XML follows the points section directly.
    l.blobEnd = blobBytes > 0 ? l.blobStart + kBlobHeaderBytes + blobBytes : l.blobStart;
    l.xmlStart = alignUp(l.blobEnd, kSectionAlign);
    return l;
}

std::string buildXml(const E57Scan& scan, const std::vector<Field>& fields, const Layout& l) {
    // Seeded from two random_device draws, so each call gives new GUIDs.
    std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                           std::random_device{}()};
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = element(doc, "e57Root", "Structure");
    root.append_attribute("xmlns") = "http://www.astm.org/COMMIT/E57/2010-e57-v1.0";
    addString(root, "formatName", "ASTM E57 3D Imaging Data File");
    addString(root, "guid", newGuid(random));
    addInteger(root, "versionMajor", 1);
    addInteger(root, "versionMinor", 0);
    addString(root, "e57LibraryVersion", "korvel");
    // The points are in the scanner's own frame, not in a geodetic one: no reference system.
    addString(root, "coordinateMetadata", "");
    pugi::xml_node created = element(root, "creationDateTime", "Structure");
    addFloat(created, "dateTimeValue", gpsNow());
    addInteger(created, "isAtomicClockReferenced", 0);

    const Eigen::MatrixXd& points = *scan.points;
    const std::string scanGuid = newGuid(random);
    pugi::xml_node data3D = addVector(root, "data3D");
    pugi::xml_node s = element(data3D, "vectorChild", "Structure");
    addString(s, "guid", scanGuid);
    addString(s, "name", scan.name);
    addString(s, "description", "imported through Korvel; coordinates in the scanner's frame");

    pugi::xml_node cv = element(s, "points", "CompressedVector");
    cv.append_attribute("fileOffset") = std::to_string(physicalOf(l.pointsStart)).c_str();
    cv.append_attribute("recordCount") = std::to_string(l.records).c_str();
    pugi::xml_node prototype = element(cv, "prototype", "Structure");

    // Stats are computed here when none are given. With no points, the intensity limits fall back
    // to 0 and 1.
    const CloudStats stats =
        scan.stats != nullptr ? *scan.stats : cloudStats(points, *scan.intensities);
    const float iMin = stats.points > 0 ? stats.intensityMin : 0.0f;
    const float iMax = stats.points > 0 ? stats.intensityMax : 1.0f;
    for (const Field& f : fields) {
        switch (f.kind) {
            case Kind::Double:
                element(prototype, f.name, "Float").append_attribute("precision") = "double";
                break;
            case Kind::Single: {
                pugi::xml_node n = element(prototype, f.name, "Float");
                n.append_attribute("precision") = "single";
                n.append_attribute("minimum") = number(iMin).c_str();
                n.append_attribute("maximum") = number(iMax).c_str();
                break;
            }
            case Kind::Bits: {
                pugi::xml_node n = element(prototype, f.name, "Integer");
                n.append_attribute("minimum") = std::to_string(f.minimum).c_str();
                n.append_attribute("maximum") = std::to_string(f.maximum).c_str();
                break;
            }
        }
    }
    addVector(cv, "codecs");

    pugi::xml_node bounds = element(s, "indexBounds", "Structure");
    addInteger(bounds, "rowMinimum", 0);
    // Clamped so that a grid with no lines still gives a maximum of 0.
    addInteger(bounds, "rowMaximum", std::max(0, scan.lines - 1));
    addInteger(bounds, "columnMinimum", 0);
    addInteger(bounds, "columnMaximum", std::max(0, scan.pixels - 1));
    addInteger(bounds, "returnMinimum", 0);
    addInteger(bounds, "returnMaximum", 0);

    pugi::xml_node limits = element(s, "intensityLimits", "Structure");
    addFloat(limits, "intensityMinimum", iMin);
    addFloat(limits, "intensityMaximum", iMax);
    if (scan.colour) {
        pugi::xml_node c = element(s, "colorLimits", "Structure");
        for (const char* n : {"colorRedMinimum", "colorGreenMinimum", "colorBlueMinimum"})
            addInteger(c, n, 0);
        for (const char* n : {"colorRedMaximum", "colorGreenMaximum", "colorBlueMaximum"})
            addInteger(c, n, 255);
    }
    // Cartesian bounds are written only when there are points and every limit is finite.
    if (stats.points > 0 && stats.min.allFinite() && stats.max.allFinite()) {
        pugi::xml_node b = element(s, "cartesianBounds", "Structure");
        addFloat(b, "xMinimum", stats.min.x());
        addFloat(b, "xMaximum", stats.max.x());
        addFloat(b, "yMinimum", stats.min.y());
        addFloat(b, "yMaximum", stats.max.y());
        addFloat(b, "zMinimum", stats.min.z());
        addFloat(b, "zMaximum", stats.max.z());
    }
    if (scan.pose != nullptr) addPose(s, *scan.pose);

    pugi::xml_node images = addVector(root, "images2D");
    if (!scan.panoramaPng.empty()) {
        pugi::xml_node im = element(images, "vectorChild", "Structure");
        addString(im, "guid", newGuid(random));
        addString(im, "name", scan.name + " panorama");
        addString(im, "associatedData3DGuid", scanGuid);
        if (scan.pose != nullptr) addPose(im, *scan.pose);
        pugi::xml_node sr = element(im, "sphericalRepresentation", "Structure");
        pugi::xml_node blob = element(sr, "pngImage", "Blob");
        blob.append_attribute("fileOffset") = std::to_string(physicalOf(l.blobStart)).c_str();
        blob.append_attribute("length") = std::to_string(scan.panoramaPng.size()).c_str();
        addInteger(sr, "imageWidth", scan.panoramaWidth);
        addInteger(sr, "imageHeight", scan.panoramaHeight);
        constexpr double kPi = 3.14159265358979323846;
        // Radians per pixel: a full circle across the width and a half circle down the height, so
        // a width of 4096 gives about 0.00153.
        addFloat(sr, "pixelWidth", 2.0 * kPi / scan.panoramaWidth);
        addFloat(sr, "pixelHeight", kPi / scan.panoramaHeight);
    }

    StringWriter writer;
    // format_raw adds no indentation or line breaks, so the saved text is exactly the bytes
    // counted in the file header.
    doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return writer.text;
}

// Fixed positions: the three doubles at 0–2, intensity at 3, colour channels at 4–6 when present,
// then row and column. The packet loop in writeE57 chooses how to fill a stream partly by this
// position.
std::vector<Field> fieldsOf(const E57Scan& scan) {
    std::vector<Field> f = {{"cartesianX", Kind::Double},
                            {"cartesianY", Kind::Double},
                            {"cartesianZ", Kind::Double},
                            {"intensity", Kind::Single}};
    if (scan.colour)
        for (const char* n : {"colorRed", "colorGreen", "colorBlue"})
            f.push_back({n, Kind::Bits, 0, 255, 8});
    const std::int64_t lastRow = std::max(0, scan.lines - 1);
    const std::int64_t lastColumn = std::max(0, scan.pixels - 1);
    // The width follows the grid: 1000 lines give 0..999 and 10 bits.
    f.push_back({"rowIndex", Kind::Bits, 0, lastRow, bitsFor(0, lastRow)});
    f.push_back({"columnIndex", Kind::Bits, 0, lastColumn, bitsFor(0, lastColumn)});
    return f;
}

}  // namespace

// Inconsistent input throws runtime_error before the file is opened. Layout drift during writing
// throws logic_error.
void writeE57(const fs::path& path, const E57Scan& scan, const ProgressFn& progress) {
    if (scan.points == nullptr || scan.colours == nullptr || scan.intensities == nullptr)
        throw std::runtime_error("e57: no point containers");
    const Eigen::MatrixXd& points = *scan.points;
    const ColourMatrix& colours = *scan.colours;
    const Eigen::VectorXf& intensities = *scan.intensities;
    const Eigen::Index k = points.cols();
    // Expects points as 3 × k, colours as 3 × k and one intensity per point.
    if (points.rows() != 3 || colours.rows() != 3 || colours.cols() != k || intensities.size() != k)
        throw std::runtime_error("point containers disagree in size");
    if (scan.pose != nullptr && (scan.pose->rows() != 4 || scan.pose->cols() != 4))
        throw std::runtime_error("pose is not 4 x 4");
    // The product is taken in 64 bits, so a large grid does not overflow int.
    if (scan.lines < 0 || scan.pixels < 0 ||
        static_cast<std::int64_t>(scan.lines) * scan.pixels < k)
        throw std::runtime_error("the grid cannot hold the points");
    if (k > 0 && !scan.gridIndex) throw std::runtime_error("e57: no grid positions");
    if (!scan.panoramaPng.empty() && (scan.panoramaWidth < 1 || scan.panoramaHeight < 1))
        throw std::runtime_error("e57: the panorama has no shape");

    const std::vector<Field> fields = fieldsOf(scan);
    const Layout l = plan(fields, k, scan.panoramaPng.size());
    const std::string xml = buildXml(scan, fields, l);
    // The length in whole pages: a logical end of 2500 rounds up to 3060, which is 3 payloads and
    // 3072 bytes.
    const std::uint64_t fileBytes =
        alignUp(l.xmlStart + xml.size(), kPayload) / kPayload * kPageSize;

    OutputFile out(path);
    PagedWriter w(out);

    // Signature, two 32-bit versions, the file's physical length, the XML's physical offset, the
    // XML's logical length and the page size: 48 bytes.
    std::array<std::uint8_t, kFileHeaderBytes> header{};
    {
        std::uint8_t* p = header.data();
        std::memcpy(p, "ASTM-E57", 8);
        p += 8;
        put<std::uint32_t>(p, 1);  // major version
        put<std::uint32_t>(p, 0);  // minor version
        put<std::uint64_t>(p, fileBytes);
        put<std::uint64_t>(p, physicalOf(l.xmlStart));
        put<std::uint64_t>(p, xml.size());
        put<std::uint64_t>(p, kPageSize);
    }
    w.write(header.data(), header.size());

    // The points' section: its header, the data packets, the index packet.
    w.padTo(l.pointsStart);
    {
        std::array<std::uint8_t, kPointsHeaderBytes> h{};
        std::uint8_t* p = h.data();
        put<std::uint8_t>(p, 1);  // compressed vector section
        p += 7;
        // The section length is logical, from the section start to the end of the index packet.
        put<std::uint64_t>(p, l.pointsEnd - l.pointsStart);
        put<std::uint64_t>(p, physicalOf(l.dataStart));
        put<std::uint64_t>(p, physicalOf(l.indexStart));
        w.write(h.data(), h.size());
    }

    // One buffer sized for a full packet is reused for every packet; rows and columns receive each
    // packet's grid positions.
    std::vector<std::uint8_t> packet(packetBytes(fields, kRecordsPerPacket));
    std::vector<std::int32_t> rows(kRecordsPerPacket), columns(kRecordsPerPacket);
    std::vector<std::array<std::uint64_t, 2>> index;
    index.reserve(static_cast<std::size_t>(l.indexEntries));
    // Eigen stores the 3 × k matrix by column, so coordinate fi of point i is xyz[3i + fi].
    const double* xyz = points.data();
    const std::uint8_t* rgb = colours.data();
    const float* intensity = intensities.data();
    for (std::int64_t pk = 0; pk < l.packets; ++pk) {
        const std::int64_t first = pk * kRecordsPerPacket;
        const std::int64_t n = std::min<std::int64_t>(kRecordsPerPacket, k - first);
        // An entry holds the packet's first record and its physical start, read before the packet
        // is written.
        if (pk % l.indexStride == 0)
            index.push_back({static_cast<std::uint64_t>(first), physicalOf(w.logical())});
        if (n > 0) scan.gridIndex(first, n, rows.data(), columns.data());

        const std::uint64_t bytes = packetBytes(fields, n);
        // The buffer is reused, so this zeroing keeps word padding and the final 4-byte pad from
        // holding the previous packet's bytes.
        std::fill(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
        std::uint8_t* p = packet.data();
        put<std::uint8_t>(p, 1);  // data packet
        put<std::uint8_t>(p, 0);  // no flags
        // The packet length is stored minus one in 16 bits; kRecordsPerPacket keeps it in range.
        put<std::uint16_t>(p, static_cast<std::uint16_t>(bytes - 1));
        put<std::uint16_t>(p, static_cast<std::uint16_t>(fields.size()));
        for (const Field& f : fields)
            put<std::uint16_t>(p, static_cast<std::uint16_t>(streamBytes(f, n)));
        for (std::size_t fi = 0; fi < fields.size(); ++fi) {
            const Field& f = fields[fi];
            std::uint8_t* const start = p;
            if (fi < 3) {
                for (std::int64_t i = first; i < first + n; ++i)
                    put(p, xyz[3 * i + static_cast<std::int64_t>(fi)]);
            } else if (f.kind == Kind::Single) {
                // The intensities are contiguous floats, so a packet's share is one copy.
                std::memcpy(p, intensity + first, static_cast<std::size_t>(n) * sizeof(float));
            } else if (f.bits == 8 && f.minimum == 0 && fi >= 4 && fi < 7) {
                // A colour: eight bits packed from the least significant are its byte.
                const std::int64_t channel = static_cast<std::int64_t>(fi) - 4;
                for (std::int64_t i = first; i < first + n; ++i) *p++ = rgb[3 * i + channel];
            } else if (f.bits > 0) {
                BitPacker bits(p, f.bits, f.minimum);
                if (std::strcmp(f.name, "rowIndex") == 0 ||
                    std::strcmp(f.name, "columnIndex") == 0) {
                    const std::int32_t* v = f.name[0] == 'r' ? rows.data() : columns.data();
                    for (std::int64_t i = 0; i < n; ++i) {
                        // The range is checked before packing, so an out-of-grid value cannot
                        // spill into the next value's bits.
                        if (v[i] < f.minimum || v[i] > f.maximum)
                            throw std::runtime_error(
                                "a point's grid position lies outside the grid");
                        bits.add(v[i]);
                    }
                } else {
                    const std::int64_t channel = static_cast<std::int64_t>(fi) - 4;
                    for (std::int64_t i = first; i < first + n; ++i) bits.add(rgb[3 * i + channel]);
                }
                bits.finish();
            }
            // Moves to the stream's planned size, whatever was written, leaving the zeroed word
            // padding in place.
            p = start + streamBytes(f, n);
        }
        w.write(packet.data(), bytes);
        // Reported every 64 packets and after the last one, as a fraction that ends at 1.
        if (progress && (pk % 64 == 63 || pk + 1 == l.packets))
            progress(static_cast<double>(pk + 1) / static_cast<double>(l.packets));
    }
    // The sum of the packets actually written must equal the planned start of the index.
    if (w.logical() != l.indexStart) throw std::logic_error("e57 layout: data packets misplanned");

    {
        // The 2048-entry cap keeps this packet within its 16-bit length field: at most 16 + 32768
        // = 32784 bytes.
        std::vector<std::uint8_t> ip(16 + 16 * index.size(), 0);
        std::uint8_t* p = ip.data();
        put<std::uint8_t>(p, 0);  // index packet
        put<std::uint8_t>(p, 0);
        put<std::uint16_t>(p, static_cast<std::uint16_t>(ip.size() - 1));
        put<std::uint16_t>(p, static_cast<std::uint16_t>(index.size()));
        put<std::uint8_t>(p, 0);  // level 0: the entries name data packets
        p += 9;
        for (const auto& e : index) {
            put(p, e[0]);
            put(p, e[1]);
        }
        w.write(ip.data(), ip.size());
    }

    if (!scan.panoramaPng.empty()) {
        w.padTo(l.blobStart);
        std::array<std::uint8_t, kBlobHeaderBytes> h{};
        std::uint8_t* p = h.data();
        put<std::uint8_t>(p, 0);  // blob section
        p += 7;
        put<std::uint64_t>(p, l.blobEnd - l.blobStart);
        w.write(h.data(), h.size());
        w.write(scan.panoramaPng.data(), scan.panoramaPng.size());
    }

    // The XML comes last, at its planned offset, then finish seals the last page before the file
    // is committed.
    w.padTo(l.xmlStart);
    w.write(xml.data(), xml.size());
    w.finish();
    out.commit();
}

}  // namespace korvel::host
