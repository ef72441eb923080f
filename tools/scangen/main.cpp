// scangen: writes a synthetic coloured scan of a furnished room.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/arguments.h"
#include "tools/scangen/SampleScan.h"

namespace {

// The same meanings as korvel's.
constexpr int kExitOk = 0;
// Parse errors and shapes the generator rejects with std::invalid_argument both end with this
// status.
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;

// Parses the command line into the generator's arguments, runs it once and maps each outcome to an
// exit status.
int runMain(int argc, char** argv) {
    CLI::App app{"Writes a synthetic coloured scan: a scanner inside a furnished room."};
    app.footer(
        "Exit status: 0 success, 2 usage error (also a shape the scan format cannot hold: "
        "lines x pixels above 2,147,483,647), 3 the scan cannot be written.");
    std::string output;
    // The defaults give 10000 x 5000 = 50,000,000 pixels, well within the format's limit.
    std::int32_t lines = 10000;
    std::int32_t pixels = 5000;
    std::uint64_t seed = 1;
    zfscan::SampleOptions options;
    bool noColour = false;
    bool noPose = false;
    bool quiet = false;
    app.add_option("output", output, "Scan file to write (UTF-8 path)")->required();
    // This range only rejects negative counts; a product such as 50000 x 50000 = 2,500,000,000
    // passes parsing and is refused by generateSampleScan with std::invalid_argument, giving
    // status 2.
    app.add_option("-l,--lines", lines, "Lines (one per azimuth step)")
        ->check(CLI::Range(0, std::numeric_limits<std::int32_t>::max()))
        ->capture_default_str();
    app.add_option("-p,--pixels", pixels, "Pixels per line")
        ->check(CLI::Range(0, std::numeric_limits<std::int32_t>::max()))
        ->capture_default_str();
    app.add_option("-s,--seed", seed, "Seed: the same seed writes the same file")
        ->capture_default_str();
    // Values up to 65536 pass here; the generator keeps the width within 2 to 4096.
    app.add_option("-w,--image-width", options.imageWidth,
                   "Panorama grid width (0: lines / 2, within 2 to 4096)")
        ->check(CLI::Range(0, 65536))
        ->capture_default_str();
    app.add_flag("--no-colour", noColour, "Write a scan without colour");
    app.add_flag("--no-pose", noPose, "Write a scan without a transformation");
    app.add_flag("-q,--quiet", quiet, "Print nothing on success");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help is not a failure, so the code that app.exit returns is passed through.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the parse message; its own code is ignored so that every parse error
        // yields status 2.
        app.exit(e);
        return kExitUsage;
    }
    // SampleOptions defaults both to true, so only the flags turn them off.
    options.colour = !noColour;
    options.pose = !noPose;

    try {
        const auto start = std::chrono::steady_clock::now();
        zfscan::generateSampleScan(output, lines, pixels, seed, options);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!quiet)
            std::cout << "Wrote " << lines << " x " << pixels << " pixels to " << output << " in "
                      << took.count() << " s\n";
    } catch (const std::invalid_argument& e) {
        // This handler must stay ahead of the std::exception one, which would otherwise also catch
        // std::invalid_argument.
        std::cerr << "scangen: " << e.what() << '\n';
        return kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "scangen: cannot write '" << output << "': " << e.what() << '\n';
        return kExitOutput;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Failures while converting the arguments, or any that escape runMain, end with status 3.
    try {
        platform::Utf8Arguments utf8(argc, argv);  // paths arrive as UTF-8 on Windows too
        return runMain(utf8.argc(), utf8.argv());
    } catch (const std::exception& e) {
        std::cerr << "scangen: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "scangen: unexpected failure\n";
    }
    return kExitOutput;
}
