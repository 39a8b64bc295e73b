"""The command run inside the test's own process."""


def run(argv, capsys):
    """Exit code, standard output and standard error of `velkalign ARGV`."""
    # Imported here: the modules that use this skip themselves first when
    # the audio extra is missing.
    from velkalign.cli import main

    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err
