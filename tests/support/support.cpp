// Anchor of the shared test-support library; the scene renderer and the
// record fixtures add their sources beside it.
namespace kelvaro {
namespace test {
int supportLibraryAnchor() { return 0; }
}  // namespace test
}  // namespace kelvaro
