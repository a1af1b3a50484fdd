// Placeholder until the library has its first source file.
namespace {
[[maybe_unused]] int placeholder;
}
