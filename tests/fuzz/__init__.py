"""The fuzz suite of every public entry point (tests/tooling/test_fuzz.py runs it).

- cases.py: what a case is, and the code that reproduces it;
- generator.py, plans.py, mutations.py: the cases of a run, each a valid
  call of its entry point, then mutated;
- targets.py: the entry points the imported modules offer;
- verdicts.py, semantics.py, vision.py, passes.py, fused.py: what each call
  must do, and the checks of its result against the references;
- worker.py: the process that makes the calls (python -m fuzz.worker, from
  tests/); harness.py: its supervisor, which reports a crash or a hang with
  its reproducer;
- faults.py: faulty entry points, for the harness's own tests.

Nothing here is a test module: pytest collects none of these files.
"""
