// Control surface of the test's stand-in for NVML, a shared library named like the real one so
// the library's normal search finds it.
//
// The script starts from defaults (one device on PCI bus 1, device 0, every call succeeding),
// then applies FAKE_NVML_SCRIPT from the environment when the library is loaded: a comma-separated
// list of key=value pairs with the keys of fake_nvml_set. Tests that hold the library open may
// change it later through the exported functions, which they look up by name.
//
// Keys:
//   result.<entry point>        code that entry point returns (0 = success)
//   result.nvmlDeviceGetTemperatureThreshold.<t>   code for threshold t (0 or 1) only
//   count                       number of NVML devices (at most 4)
//   dev<i>.<field>              device i's bus, device, fan, total, free, temperature, shutdown,
//                               slowdown, gpu
//   announce                    non-zero: print "fake-nvml: <event>" on standard output for
//                               nvmlInit, nvmlShutdown and the library being unloaded
#pragma once

extern "C" {
// 0 when the key is known, -1 otherwise.
using FakeNvmlSetFn = int (*)(const char* key, long long value);
// Back to the defaults, trace cleared.
using FakeNvmlResetFn = void (*)();
// One line per NVML call since the last reset, "<entry point>[ <argument>...]"; handles appear
// as the device's index. The text stays valid until the next call into the fake.
using FakeNvmlTraceFn = const char* (*)();
}
