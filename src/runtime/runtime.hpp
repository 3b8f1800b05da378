// Everything a module file needs from the runtime.
#pragma once
#include "core.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "module.hpp"
#include "objects.hpp"
#include "redact.hpp"
#include "worker.hpp"
