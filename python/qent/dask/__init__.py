from ._array import from_zarr, to_zarr, window_features, write_features
from ._blocks import default_block, window_span
from ._files import FilesFailed, features_of_files
