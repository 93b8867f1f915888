// Prints the version of the V8 inside the library it is linked with. It
// includes no V8 header on purpose: the answer must come from the library alone.
#include <cstdio>

namespace v8
{
class V8
{
public:
    static const char* GetVersion();
};
} // namespace v8

int main()
{
    std::puts (v8::V8::GetVersion());
    return 0;
}
