#include "orvanta/py/registration.hpp"

#include "orvanta/py/coda/registration.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/categories.hpp"
#include "orvanta/py/containers/local_grid.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/drillholes/drillholes.hpp"
#include "orvanta/py/eda/registration.hpp"
#include "orvanta/py/estimation/indicator_classes.hpp"
#include "orvanta/py/estimation/registration.hpp"
#include "orvanta/py/io_functions.hpp"
#include "orvanta/py/gis_functions.hpp"
#include "orvanta/py/mesh_file_functions.hpp"
#include "orvanta/py/modeling/implicit_model.hpp"
#include "orvanta/py/raster_functions.hpp"
#include "orvanta/py/simulation/register.hpp"
#include "orvanta/py/table.hpp"
#include "orvanta/py/transforms/registration.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/variogram/registration.hpp"
#include "orvanta/py/vtk_functions.hpp"

namespace orvanta::py {

void register_all(PyObject* module) {
    // Steps in order: Table; the unit functions; PointSet, Polylines, BlockModel; file functions;
    // transforms; variograms; estimation; cokriging and disjunctive kriging; indicator kriging; drill
    // holes; compositional data; geometry; LocalGrid; local anisotropy; ImplicitModel; simulation;
    // SNESIM; exploratory analysis; categories; categorical indicator kriging; multigaussian kriging;
    // training-image consistency. Each area adds its call here when it is built.
    add_table_class(module);
    register_units(module);
    register_containers(module);
    register_io_functions(module);
    register_mesh_file_functions(module);
    register_gis_functions(module);
    register_vtk_functions(module);
    register_geometry_blob_functions(module);
    register_raster_functions(module);
    register_transform_api(module);
    register_variogram_area(module);
    estim::add_estimation_api(module);
    estim::add_cokriging_disjunctive_api(module);
    estim::add_indicator_classes(module);
    dh::add_drillhole_api(module);
    coda::add_coda_functions(module);
    register_geometry_api(module);
    LocalGridClass::add_to(module);
    estim::add_local_anisotropy_api(module);
    add_class_implicit_model(module);
    sim::register_simulation_functions(module);
    sim::add_snesim_class(module);
    eda::add_eda_api(module);
    register_categories_api(module);
    estim::add_categorical_indicator_classes(module);
    estim::add_multigaussian_class(module);
    sim::register_training_image_consistency(module);
}

}  // namespace orvanta::py
