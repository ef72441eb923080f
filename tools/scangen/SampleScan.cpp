/*
 * Generates a synthetic scan file: a room built from the seed, holding a table, a screen, a ball,
 * a reflective target and a pillar, is ray-cast from the origin once per grid cell, and each hit
 * becomes a pixel with range, raw and compensated return, flags and colour. Per-pixel noise comes
 * from hashes of the seed and the pixel position, and the room and pose come from sequential draws
 * in a fixed order, so one seed gives the same pixels whatever the thread count. Lines are
 * computed in parallel batches of 64, written in order through LineStreamWriter under a temporary
 * name, and renamed only after the writer finishes.
 */
#include "tools/scangen/SampleScan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sdk/writer/ScanWriter.h"

namespace zfscan {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Deterministic noise: a hash of (seed, pixel, channel), so threads cannot change it ----

std::uint64_t mix(std::uint64_t x) {
    // The steps and constants are fixed; changing any of them changes every scan generated from a
    // given seed.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double unit(std::uint64_t h) {
    // The top 53 bits scaled by 2^-53 give a value in [0, 1) that never reaches 1.
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Roughly normal, mean 0, deviation 1 (sum of three uniforms).
double gauss(std::uint64_t h) {
    // Each uniform has variance 1/12, so the three sum to 1/4 and doubling gives 1; results stay
    // within -3..3.
    return (unit(mix(h)) + unit(mix(h ^ 0x51ED27u)) + unit(mix(h ^ 0xA3C59Bu)) - 1.5) * 2.0;
}

struct SceneRng {
    std::uint64_t state;
    // Each draw advances the state, so the Scene constructor must keep its order of in() calls;
    // reordering them changes the room for every seed.
    double next() { return unit(state = mix(state)); }
    double in(double lo, double hi) { return lo + (hi - lo) * next(); }
};

// ---- The room --------------------------------------------------------------------------------

struct Vec {
    double x, y, z;
};

struct Material {
    double albedo;              // true reflectance; above 1 for the retro-reflective target
    std::array<double, 3> rgb;  // 0..1
};

// The four walls come first because measure applies the height gradient to materials up to
// kWallYNeg; kMatCount sizes Scene::mats.
enum Mat : int {
    kWallXPos,
    kWallXNeg,
    kWallYPos,
    kWallYNeg,
    kFloorA,
    kFloorB,
    kCeiling,
    kTable,
    kBall,
    kTarget,
    kPillar,
    kScreen,
    kMatCount
};

struct Rect {
    double a0, a1, b0, b1;
    // Bounds are inclusive on all four sides.
    bool contains(double a, double b) const { return a >= a0 && a <= a1 && b >= b0 && b <= b1; }
};

struct Box {
    Vec lo, hi;
};

struct Sphere {
    Vec c;
    double r;
};

struct Cylinder {  // vertical, floor to ceiling
    double cx, cy, r;
};

struct Hit {
    // A t of infinity with material -1 means nothing was hit; each test replaces the hit only when
    // it is nearer.
    double t = kInf;
    // The absolute cosine between the ray and the surface normal, so the normal's sign does not
    // matter.
    double cosInc = 0.0;
    int material = -1;
    Vec p{};
};

struct Scene {
    double x0, x1, y0, y1, zf, zc;  // room: the scanner sits at the origin inside it
    Rect skylight;                  // in the ceiling, over (x, y)
    Rect window;                    // in the x1 wall, over (y, z)
    Rect door;                      // in the y0 wall, over (x, z)
    Box table, screen;
    Sphere ball, target;
    Cylinder pillar;
    std::array<Material, kMatCount> mats;

    // The seed is mixed with a constant different from the one pose_from uses, so the room and the
    // pose draw from separate sequences.
    explicit Scene(std::uint64_t seed) {
        SceneRng r{mix(seed ^ 0x5CA1AB1Eull)};
        x0 = -r.in(2.8, 3.6);
        x1 = r.in(4.6, 6.0);
        y0 = -r.in(2.3, 3.0);
        y1 = r.in(3.6, 4.6);
        zf = -r.in(1.45, 1.7);  // scanner height above the floor
        zc = r.in(1.2, 1.6);
        const double sx = r.in(0.2, 1.2), sy = r.in(-1.4, 0.2);
        skylight = {sx, sx + r.in(1.5, 2.4), sy, sy + r.in(1.2, 2.0)};
        // Upper bounds leave room for the extents added later: the window ends at most at y1 -
        // 0.6, the door at x1 - 1.05 and the table at x1 - 0.4 and y1 - 0.8.
        const double wy = r.in(y0 + 0.6, y1 - 2.6);
        window = {wy, wy + r.in(1.4, 2.0), zf + 0.9, zf + 2.2};
        const double dx = r.in(x0 + 0.5, x1 - 2.0);
        door = {dx, dx + 0.95, zf, zf + 2.05};
        const double tx = r.in(1.0, x1 - 1.6), ty = r.in(1.4, y1 - 1.6);
        table = {{tx, ty, zf}, {tx + 1.2, ty + 0.8, zf + 0.75}};
        // The screen is a slab 0.05 thick in y, standing on the table top at zf + 0.75.
        screen = {{tx + 0.4, ty + 0.55, zf + 0.75}, {tx + 0.9, ty + 0.6, zf + 1.1}};
        // A radius of 0.5 with the centre at zf + 0.5 makes the ball rest on the floor.
        ball = {{r.in(x0 + 0.8, -1.0), r.in(0.8, y1 - 0.8), zf + 0.5}, 0.5};
        target = {{r.in(-1.5, 1.5), r.in(y0 + 0.5, -1.0), zf + 1.1}, 0.075};
        pillar = {r.in(2.5, x1 - 0.6), r.in(y0 + 0.6, -0.8), 0.3};

        // Each tint consumes three draws from r, so it belongs to the fixed draw order too; the
        // ceiling, target and screen colours are not tinted.
        auto tint = [&](std::array<double, 3> c) {
            for (double& v : c) v = std::clamp(v + r.in(-0.06, 0.06), 0.0, 1.0);
            return c;
        };
        mats[kWallXPos] = {0.78, tint({0.93, 0.86, 0.55})};  // pale yellow
        mats[kWallXNeg] = {0.70, tint({0.55, 0.72, 0.90})};  // light blue
        mats[kWallYPos] = {0.62, tint({0.60, 0.75, 0.55})};  // sage green
        mats[kWallYNeg] = {0.55, tint({0.80, 0.45, 0.32})};  // terracotta
        mats[kFloorA] = {0.45, tint({0.62, 0.58, 0.52})};
        mats[kFloorB] = {0.30, tint({0.38, 0.34, 0.30})};
        mats[kCeiling] = {0.88, {0.96, 0.96, 0.94}};
        mats[kTable] = {0.40, tint({0.55, 0.36, 0.20})};  // wood
        mats[kBall] = {0.50, tint({0.15, 0.30, 0.85})};   // blue
        mats[kTarget] = {1.65, {0.98, 0.98, 0.98}};       // retro-reflective sphere
        mats[kPillar] = {0.58, tint({0.55, 0.60, 0.52})};
        mats[kScreen] = {0.03, {0.05, 0.05, 0.06}};  // nearly black
    }

    // The first surface along direction d from the origin, if any.
    Hit cast(const Vec& d) const {
        // t is a distance only because d has unit length, as generateSampleScan builds it;
        // sphere() relies on that as well.
        Hit h;
        // Leaving the room: the nearest of the three planes ahead. Openings let the ray out.
        double t = kInf;
        int mat = -1;
        Vec n{};
        // Only planes ahead are tested, so dist and dirc share a sign; for example x0 = -3 and d.x
        // = -0.5 give tp = 6.
        auto plane = [&](double dist, double dirc, int m, Vec normal) {
            const double tp = dist / dirc;
            if (tp > 0 && tp < t) {
                t = tp;
                mat = m;
                n = normal;
            }
        };
        if (d.x > 0) plane(x1, d.x, kWallXPos, {-1, 0, 0});
        if (d.x < 0) plane(x0, d.x, kWallXNeg, {1, 0, 0});
        if (d.y > 0) plane(y1, d.y, kWallYPos, {0, -1, 0});
        if (d.y < 0) plane(y0, d.y, kWallYNeg, {0, 1, 0});
        if (d.z > 0) plane(zc, d.z, kCeiling, {0, 0, -1});
        if (d.z < 0) plane(zf, d.z, kFloorA, {0, 0, 1});
        if (mat >= 0) {
            const Vec p{d.x * t, d.y * t, d.z * t};
            // A ray through an opening leaves h empty, so it counts as escaping unless an object
            // turns out to be nearer.
            const bool open = (mat == kCeiling && skylight.contains(p.x, p.y)) ||
                              (mat == kWallXPos && window.contains(p.y, p.z)) ||
                              (mat == kWallYNeg && door.contains(p.x, p.z));
            if (!open) {
                if (mat == kFloorA) {
                    // Checkerboard of 0.5 m squares; floor keeps negative cells apart, e.g. p =
                    // (0.7, -0.2) gives ix = 1, iy = -1, an even sum, so kFloorA.
                    const auto ix = static_cast<long long>(std::floor(p.x / 0.5));
                    const auto iy = static_cast<long long>(std::floor(p.y / 0.5));
                    if (((ix + iy) & 1) != 0) mat = kFloorB;
                }
                h = {t, std::abs(d.x * n.x + d.y * n.y + d.z * n.z), mat, p};
            }
        }
        // Objects are tested after the room, and each replaces h only when it is nearer.
        box(d, table, kTable, h);
        box(d, screen, kScreen, h);
        sphere(d, ball, kBall, h);
        sphere(d, target, kTarget, h);
        cylinder(d, h);
        return h;
    }

    static void box(const Vec& d, const Box& b, int mat, Hit& h) {
        // Slab test: tn starts at 0 so entries behind the origin are ignored, and axis records the
        // slab that set the entry face, whose normal gives cosInc.
        double tn = 0.0, tf = kInf;
        int axis = -1;
        const double o[3] = {0, 0, 0}, dir[3] = {d.x, d.y, d.z};
        const double lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z};
        for (int a = 0; a < 3; ++a) {
            // A ray parallel to a slab misses unless the origin lies between its faces.
            if (dir[a] == 0.0) {
                if (o[a] < lo[a] || o[a] > hi[a]) return;
                continue;
            }
            double t0 = (lo[a] - o[a]) / dir[a], t1 = (hi[a] - o[a]) / dir[a];
            if (t0 > t1) std::swap(t0, t1);
            if (t0 > tn) {
                tn = t0;
                axis = a;
            }
            tf = std::min(tf, t1);
            if (tn > tf) return;
        }
        // axis stays -1 when every entry is at or behind the origin, for example with the origin
        // inside the box; no hit is reported then.
        if (axis < 0 || tn >= h.t) return;
        h = {tn, std::abs(dir[axis]), mat, {d.x * tn, d.y * tn, d.z * tn}};
    }

    static void sphere(const Vec& d, const Sphere& s, int mat, Hit& h) {
        // With unit d, |t d - c|^2 = r^2 becomes t^2 - 2bt + c = 0, so t = b ± sqrt(b^2 - c); the
        // nearer root is taken.
        const double b = d.x * s.c.x + d.y * s.c.y + d.z * s.c.z;
        const double c = s.c.x * s.c.x + s.c.y * s.c.y + s.c.z * s.c.z - s.r * s.r;
        const double disc = b * b - c;
        if (disc < 0) return;
        const double t = b - std::sqrt(disc);
        // A hit at or behind the origin is dropped without trying the far root.
        if (t <= 0 || t >= h.t) return;
        const Vec p{d.x * t, d.y * t, d.z * t};
        const Vec n{(p.x - s.c.x) / s.r, (p.y - s.c.y) / s.r, (p.z - s.c.z) / s.r};
        h = {t, std::abs(d.x * n.x + d.y * n.y + d.z * n.z), mat, p};
    }

    void cylinder(const Vec& d, Hit& h) const {
        // The pillar is an infinite vertical cylinder tested in x and y; a ray straight up or down
        // never meets its side.
        const double a = d.x * d.x + d.y * d.y;
        if (a == 0.0) return;
        const double b = d.x * pillar.cx + d.y * pillar.cy;
        const double c = pillar.cx * pillar.cx + pillar.cy * pillar.cy - pillar.r * pillar.r;
        const double disc = b * b - a * c;
        if (disc < 0) return;
        const double t = (b - std::sqrt(disc)) / a;
        if (t <= 0 || t >= h.t) return;
        const Vec p{d.x * t, d.y * t, d.z * t};
        // Clips the infinite cylinder to the floor-to-ceiling height.
        if (p.z < zf || p.z > zc) return;
        const double nx = (p.x - pillar.cx) / pillar.r, ny = (p.y - pillar.cy) / pillar.r;
        h = {t, std::abs(d.x * nx + d.y * ny), kPillar, p};
    }
};

// ---- The instrument ------------------------------------------------------------------------

constexpr double kTopElevation = 90.0 * kDeg;
constexpr double kBottomElevation = -65.0 * kDeg;
constexpr double kMaskBelow = -55.0 * kDeg;    // the tripod's shadow: outside the mask
constexpr double kCameraBelow = -60.0 * kDeg;  // the camera sees nothing further down
constexpr double kGain = 33000.0;              // raw counts of a white wall at normal incidence
constexpr double kDark = 50.0;                 // raw counts with no light at all
constexpr double kFalloffRange = 8.0;          // metres at which the return has halved
constexpr double kMinRange = 0.4;
constexpr std::int32_t kWindowLo = 300;
constexpr std::int32_t kWindowHi = 29500;

std::uint8_t to_byte(double v) {
    // Rounds, then clamps, so 1.02 gives 260 and then 255, and noise below 0 gives 0.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
}

Pixel measure(const Scene& scene, const Vec& d, double elevation, std::uint64_t key) {
    Pixel px;
    // Both flags depend on elevation alone; for example -57 degrees maps to the image but lies
    // outside the mask.
    px.inMask = elevation >= kMaskBelow;
    px.mapsToImage = elevation >= kCameraBelow;
    const Hit h = scene.cast(d);
    const double colourNoise = 3.0 / 255.0;
    if (h.material < 0) {
        // Nothing within reach: no return. The camera still sees the sky or the garden.
        px.valid = false;
        px.range = 0.0f;
        // The sky brightens toward the zenith (g is 0.95 straight up), and a flat ground colour
        // stands below the horizon.
        const double g = d.z > 0 ? 0.55 + 0.4 * d.z : 0.35;
        const std::array<double, 3> outside =
            d.z > 0 ? std::array<double, 3>{0.45 * g, 0.65 * g, 1.0 * g}
                    : std::array<double, 3>{0.30, 0.50, 0.25};
        px.red = to_byte(outside[0] + colourNoise * gauss(key ^ 1));
        px.green = to_byte(outside[1] + colourNoise * gauss(key ^ 2));
        px.blue = to_byte(outside[2] + colourNoise * gauss(key ^ 3));
        return px;
    }
    const Material& m = scene.mats[static_cast<std::size_t>(h.material)];
    // The range noise has a deviation of 1.5 mm.
    const double range = h.t + 0.0015 * gauss(key ^ 4);
    const double falloff = 1.0 / (1.0 + (h.t / kFalloffRange) * (h.t / kFalloffRange));
    // The floor of 0.02 keeps grazing hits from losing all signal and keeps rfComp's divisor from
    // being zero.
    const double cosInc = std::max(h.cosInc, 0.02);
    const double signal = kGain * m.albedo * cosInc * falloff;
    // Dark level plus signal, with 1.5 % multiplicative and 30-count additive noise, rounded and
    // kept at 0 or above. Example: the albedo 0.78 wall at 4 m, head-on, gives a falloff of 0.8, a
    // signal of about 20592 and raw about 20642.
    const double raw = std::max(
        0.0, std::round(kDark + signal * (1.0 + 0.015 * gauss(key ^ 5)) + 30.0 * gauss(key ^ 6)));
    px.range = static_cast<float>(range);
    px.rf = static_cast<std::int32_t>(std::min(raw, 2.0e9));
    // Removing the dark level, gain, angle and falloff recovers about the albedo: in the example,
    // 20592 / 26400 = 0.78.
    px.rfComp = static_cast<float>((raw - kDark) / (kGain * cosInc * falloff));
    // Hits nearer than kMinRange are invalid yet keep their range and colour; about 1 in 1000
    // others drop out.
    px.valid = h.t >= kMinRange && unit(mix(key ^ 7)) >= 0.001;  // rare dropouts

    // Colour: the surface under diffuse light, with a little camera noise; the walls darken
    // slightly toward the floor.
    const double shade = 0.55 + 0.45 * cosInc;
    // Runs from 0.9 at the floor to 1.0 at the ceiling.
    const double gradient =
        0.9 + 0.1 * std::clamp((h.p.z - scene.zf) / (scene.zc - scene.zf), 0.0, 1.0);
    const double k = shade * (h.material <= kWallYNeg ? gradient : 1.0);
    px.red = to_byte(m.rgb[0] * k + colourNoise * gauss(key ^ 8));
    px.green = to_byte(m.rgb[1] * k + colourNoise * gauss(key ^ 9));
    px.blue = to_byte(m.rgb[2] * k + colourNoise * gauss(key ^ 10));
    return px;
}

// Row-major 4x4 matrix: the rotation in the upper 3x3, the translation in the fourth column, and 0
// 0 0 1 as the last row.
std::array<double, 16> pose_from(std::uint64_t seed) {
    SceneRng r{mix(seed ^ 0x9051Eull)};
    // Yaw is any full turn; pitch and roll stay within 0.6 degrees.
    const double yaw = r.in(0.0, 2.0 * kPi), pitch = r.in(-0.6, 0.6) * kDeg,
                 roll = r.in(-0.6, 0.6) * kDeg;
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch),
                 cr = std::cos(roll), sr = std::sin(roll);
    // R = Rz(yaw) * Ry(pitch) * Rx(roll), then a translation into site coordinates.
    return {cy * cp,
            cy * sp * sr - sy * cr,
            cy * sp * cr + sy * sr,
            r.in(100.0, 140.0),
            sy * cp,
            sy * sp * sr + cy * cr,
            sy * sp * cr - cy * sr,
            r.in(-60.0, -20.0),
            -sp,
            cp * sr,
            cp * cr,
            r.in(210.0, 215.0),
            0.0,
            0.0,
            0.0,
            1.0};
}

}  // namespace

void generateSampleScan(const std::string& utf8Path, std::int32_t lines, std::int32_t pixels,
                        std::uint64_t seed, const SampleOptions& options) {
    ScanInfo info = ScanInfo::grid(lines, pixels);  // validates the shape
    info.imageWidth =
        options.imageWidth > 0 ? options.imageWidth : std::clamp<std::int32_t>(lines / 2, 2, 4096);
    info.rfMin = kWindowLo;
    info.rfMax = kWindowHi;
    info.wayMode = 1;
    info.colour = options.colour;
    if (options.pose) info.pose = pose_from(seed);
    // Pixel centres run from top to bottom; with 155 pixels each spans 1 degree and the first sits
    // at 89.5.
    for (std::int32_t p = 0; p < pixels; ++p)
        info.pixelElevation[static_cast<std::size_t>(p)] =
            kTopElevation - (kTopElevation - kBottomElevation) * (p + 0.5) / pixels;

    const Scene scene(seed);
    // Elevations are shared by every line, so their sines and cosines are computed once.
    std::vector<double> cosEl(static_cast<std::size_t>(pixels)), sinEl(cosEl.size());
    for (std::size_t p = 0; p < cosEl.size(); ++p) {
        cosEl[p] = std::cos(info.pixelElevation[p]);
        sinEl[p] = std::sin(info.pixelElevation[p]);
    }

    // The requested path receives the file only through the rename after finish(), never while
    // lines are being written.
    const std::string partial = utf8Path + ".partial";
    LineStreamWriter out(partial, info);
    constexpr std::int32_t kBatch = 64;
    const auto P = static_cast<std::size_t>(pixels);
    // The buffer is reused for every batch; each loop iteration fills its own row, so no lock is
    // needed.
    std::vector<Pixel> batch(static_cast<std::size_t>(kBatch) * P);
    for (std::int32_t first = 0; first < lines; first += kBatch) {
        const std::int32_t count = std::min(kBatch, lines - first);
#pragma omp parallel for schedule(static)
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int32_t l = first + i;
            const double az = info.lineAzimuth[static_cast<std::size_t>(l)];
            const double ca = std::cos(az), sa = std::sin(az);
            Pixel* row = batch.data() + static_cast<std::size_t>(i) * P;
            for (std::size_t p = 0; p < P; ++p) {
                const Vec d{cosEl[p] * ca, cosEl[p] * sa, sinEl[p]};
                const std::uint64_t key =
                    mix(seed ^ mix((static_cast<std::uint64_t>(l) << 32) | p));
                row[p] = measure(scene, d, info.pixelElevation[p], key);
            }
        }
        // Rows are written one after another in line order once the parallel part is done.
        for (std::int32_t i = 0; i < count; ++i)
            out.writeLine(
                std::span<const Pixel>(batch.data() + static_cast<std::size_t>(i) * P, P));
        // Reported after each batch; the last batch reports exactly 1.
        if (options.progress) options.progress(static_cast<double>(first + count) / lines);
    }
    out.finish();
    const auto path = [](const std::string& utf8) {
        // Building the path from a u8string keeps UTF-8 names from passing through the narrow code
        // page.
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
    };
    std::error_code ec;
    std::filesystem::rename(path(partial), path(utf8Path), ec);
    if (ec) {
        // The reason is copied first because the remove below reuses ec.
        const std::string reason = ec.message();
        std::filesystem::remove(path(partial), ec);
        throw std::runtime_error("cannot put '" + partial + "' in place as '" + utf8Path +
                                 "': " + reason);
    }
}

}  // namespace zfscan
