"""Stand-in for the OpenHands agent SDK used by opforge's tests (see sdk/)."""
