"""benchmarks/gpu_model/pricing.py and report.py: the kernel instances of a
listing (template variants, 32- and 64-bit index instances, the common one)
and the tables that show them."""

import gpu_model
from gpu_model_listings import sass


def test_template_variants_are_instances_of_their_own(monkeypatch):
    # k<float, false> and k<float, true>: one row each, the variant in the
    # kernel cell.
    monkeypatch.setitem(gpu_model.KERNELS, "k", gpu_model.KernelModel("m", ("out",)))
    inference = """
        /*0000*/ STG.E desc[UR4][R6.64], R2 ;
        /*0010*/ EXIT ;
    """
    stats = """
        /*0000*/ IADD3 R2, R2, 0x1, RZ ;
        /*0010*/ STG.E desc[UR4][R6.64], R2 ;
        /*0020*/ EXIT ;
    """
    text = sass(("_Z1kIfLb0EEvPT_", inference), ("_Z1kIfLb1EEvPT_", stats))
    instances = gpu_model.analyse("m", gpu_model.name_functions(gpu_model.parse_sass(text)))
    assert [(i.dtype, i.index, i.variant, i.cost) for i in instances] == [
        ("float32", "", "false", 1), ("float32", "", "true", 2)]
    rows = gpu_model.markdown_table(instances).splitlines()[2:]
    # The kernel cell and the sm_90 slots.
    assert [[c.strip() for c in row.strip("|").split("|")][1:8:6] for row in rows] == [
        ["`k<T, false>`", "1 / 1"], ["`k<T, true>`", "2 / 2"]]


# ------------------------------------------------------- index instances

def index_instances(monkeypatch):
    """A kernel k<float, unsigned int> (2 slots), k<float, unsigned long> (3)
    and k<double> (2), streaming 2 tensors."""
    monkeypatch.setitem(gpu_model.KERNELS, "k", gpu_model.KernelModel("m", ("x", "out")))
    narrow = """
        /*0000*/ LDG.E R2, desc[UR4][R4.64] ;
        /*0010*/ STG.E desc[UR4][R6.64], R2 ;
        /*0020*/ EXIT ;
    """
    wide = narrow.replace("/*0000*/", "/*0000*/ IADD3 R4, P0, R4, R8, RZ ;\n/*0008*/")
    text = sass(("_Z1kIfjEvPT_T0_", narrow), ("_Z1kIfmEvPT_T0_", wide), ("_Z1kIdEvPT_", narrow))
    return gpu_model.analyse("m", gpu_model.name_functions(gpu_model.parse_sass(text)))


def test_index_instances_are_told_apart_and_the_32_bit_one_is_common(monkeypatch):
    got = [(i.dtype, i.index, i.common, i.cost, i.bytes_per_element)
           for i in index_instances(monkeypatch)]
    assert got == [("float32", "unsigned int", True, 2, 8),
                   ("float32", "unsigned long", False, 3, 8),
                   ("float64", "", True, 2, 16)]


def test_the_compact_table_has_the_cells_of_the_table(monkeypatch):
    # The report finds its timing rows by their '| ' prefix: the model's rows
    # there must not have it, and must say the same.
    instances = index_instances(monkeypatch)
    table = gpu_model.markdown_table(instances)
    compact = gpu_model.markdown_table(instances, compact=True)

    def cells(text):
        return [[c.strip() for c in line.strip("|").split("|")] for line in text.splitlines()]

    assert cells(compact) == cells(table)
    assert len(cells(table)) == 2 + 3
    assert not any(line.startswith("| ") for line in compact.splitlines())
