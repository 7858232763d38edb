/*
 * Rebuilds a training image from stored cells by wrapping them in a one-column block model, so
 * that the block model loaders do the reading.
 */
#include "orvanta/py/simulation/mps_state_common.hpp"

#include "orvanta/columnar/builder.hpp"
#include "orvanta/core/block_model.hpp"

namespace orvanta::py::sim {

simulation::TrainingImage load_stored_training_image(const std::array<std::uint64_t, 3>& dims,
                                                     const StateColumn& cells, bool categorical,
                                                     const std::string& column) {
    // Only the count is set; the unit cells at the origin come from the defaults of BlockGrid.
    core::BlockGrid grid;
    grid.count = dims;
    const core::BlockModel model = core::BlockModel::new_regular(
        grid, columnar::RecordBatch::from_columns({{column, columnar::make_float64_optional_array({cells.begin(), cells.end()})}}));
    return categorical ? simulation::load_categorical_training_image(model, column)
                       : simulation::load_continuous_training_image(model, column);
}

}  // namespace orvanta::py::sim
