"""The rooms of vel-pow-controller, each readable on its own:

    protocol    vel-pow's line grammar, and one worker spoken to over it
    ranges      the parts of a search, what a run left unsearched, the state file
    status      the rate, the status line and the closing summary
    metrics     the figures in Prometheus's text format, and their HTTP server
    supervisor  many workers at once: starting, retrying, stopping, reporting

controller.py (the installed vel-pow-controller) reads the command line and
runs a supervisor. Python standard library only; Linux only.
"""
