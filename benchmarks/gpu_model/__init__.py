"""A GPU cost model of the kernels, read from their machine code.

    .venv/bin/python benchmarks/gpu_model                  # the Markdown table
    .venv/bin/python benchmarks/gpu_model --docs           # also rewrite docs/performance.md
    .venv/bin/python benchmarks/gpu_model --explain silu_mul_kernel --arch sm_90
    .venv/bin/python benchmarks/gpu_model --explain bolt_backward_dq_kernel   # a trip, per pair
    .venv/bin/python benchmarks/gpu_model path/to/lib.so ...

The method (the two bounds on a path's cost, the in-bounds path, loops, tiled
loops, the sources of the tables) is described in docs/performance.md, "The
GPU cost model". The package's modules, in the order the model uses them:

- hardware: issue rate, the pipes and what each instruction holds them, the
  reference GPUs;
- kernels: what each kernel streams and what one step of its loops does;
- machine_code: cuobjdump's output (resource usage, symbols, SASS) read into
  functions and instructions, also for scripts/kernel_resources.py;
- control_flow: blocks, loops and priced paths of one function;
- pricing: every kernel instance of the built libraries priced;
- report: the tables, --explain and the command line.
"""

from .control_flow import Block, ControlFlow, CostPath, InnerRun, Trip
from .hardware import (ARCHS, H100, ISSUE_PER_CLOCK, PIPE_OF_CLASS, PIPES, REFERENCE_GPUS,
                       RESULTS_PER_CLOCK, WEIGHT_CLASSES, Cost, ReferenceGPU, access_bytes,
                       occupancy, price, weight, weight_class)
from .kernels import (BOLT_HEADER, ITEMSIZE, KERNELS, InnerLoop, KernelModel, Tiling,
                      bolt_backward_tilings, header_constants)
from .machine_code import (DTYPE_ORDER, INDEX_BITS, Instruction, ParseError, SassFunction,
                           name_functions, parse_instruction, parse_sass, read_sass)
from .pricing import Instance, analyse, load, mark_common_paths, price_loops
from .report import (BEGIN, BOLT_BACKWARD, BOLT_FORWARD, DOCS, END, explain, legend, main,
                     markdown_table, pair_rows, pairs_legend, pairs_table, table_rows,
                     update_docs)
