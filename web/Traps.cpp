// SPDX-License-Identifier: MIT
// The WebAssembly build has no exception support (clang 14's wasm32-wasi libc++abi
// leaves it out), yet the experiment library's checks throw. The page checks what it
// hands the library before it calls it, so a throw there is a fault of the page: it
// traps, which the browser reports as a RuntimeError in the page's console.
#include <cstddef>

extern "C" {

void* __cxa_allocate_exception(std::size_t)
{
    __builtin_trap();
}

void __cxa_throw(void*, void*, void (*)(void*))
{
    __builtin_trap();
}

} // extern "C"
