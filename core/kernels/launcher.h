// The kernel launcher of every backend; see launcher_cpu.h, launcher_cuda.h and
// launcher_opencl.h.
#pragma once

#include "core/kernels/launcher_cpu.h"
#include "core/kernels/launcher_cuda.h"
#include "core/kernels/launcher_opencl.h"
