"""The digest table (tests/digests.py) is the same on every instruction set this
CPU has and at one and two threads: the bits every other machine's table is
held to, aarch64's included (./dev.sh aarch64)."""
import pytest

import digests


@pytest.fixture(scope="module")
def baseline_table():
    """The table on the baseline set, one thread: the widest-spread build there is."""
    pytest.importorskip("_voxkern_reference")
    return digests.table(isa="baseline", threads=1)


@pytest.mark.parametrize("threads", [1, 2])
def test_same_digests_on_every_instruction_set_and_thread_count(baseline_table, core_isa, threads):
    table = digests.table(isa=core_isa, threads=threads)
    differ = sorted(name for name in baseline_table if table.get(name) != baseline_table[name])
    assert table.keys() == baseline_table.keys()
    assert not differ, "rows that differ from the baseline set's at one thread: %s" % differ


def test_the_table_tells_inputs_apart():
    """A row's digest depends on its outputs' bits: the rows of the volume with
    NaNs and infinities differ from those of the plain one."""
    table = digests.table()
    for name, value in table.items():
        if " plain" in name:
            assert value != table[name.replace(" plain", " special")], name
