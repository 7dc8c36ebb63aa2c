// The module's own allocation operators. The C++ runtime's would bring its exception machinery along, and
// in the 32-bit build that runs its threads library for the thread that loads the module: a handle of that
// thread and an event were left behind at every unload (a host that loads and frees the module again and
// again kept two more each time). The module uses no exceptions (built without them) and asks for memory
// only with new (std::nothrow), which answers null when there is none.
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
