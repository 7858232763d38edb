/*
 * Each factory pairs the text to display with the bare message; only a wrapped core error brings
 * its own error class, the others take the InvalidInput default.
 */
#include "orvanta/blocks/error.hpp"

namespace orvanta::blocks {

BlocksError BlocksError::core(const core::CoreError& inner) {
    return BlocksError(Kind::Core, inner.display(), inner.display(), inner.error_class());
}
BlocksError BlocksError::invalid_grid(std::string m) {
    // The order in which the arguments are evaluated is not fixed, so moving m into the last one
    // could leave the display text without its detail.
    return BlocksError(Kind::InvalidGrid, "Invalid grid parameters: " + m, m);
}
BlocksError BlocksError::invalid_mesh(std::string m) {
    return BlocksError(Kind::InvalidMesh, "Invalid mesh: " + m, m);
}
BlocksError BlocksError::point_in_solid(std::string m) {
    return BlocksError(Kind::PointInSolid, "Point-in-solid test failed: " + m, m);
}
BlocksError BlocksError::domain_assignment(std::string m) {
    return BlocksError(Kind::DomainAssignment, "Domain assignment failed: " + m, m);
}
BlocksError BlocksError::outline(std::string m) { return BlocksError(Kind::Outline, m, m); }

}  // namespace orvanta::blocks
