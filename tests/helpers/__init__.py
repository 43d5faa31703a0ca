"""What the tests share: the plain-PyTorch references and models of the device
arithmetic (references), the inputs and parameter packs they build and the
valid calls of every operator (builders), the tolerances by dtype and the
comparisons (support), the built device code (device_code), and the SASS
listings of the cost model's tests (gpu_model_listings). tests/ is on pytest's
path, so a test imports them as `from helpers.support import DTYPES`."""
