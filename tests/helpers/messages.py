"""The entries' error messages, exactly as callers see them."""

PARSE_OOI = "Error while parsing the arguments with the OOOOi mask"
PARSE_OO = "Error while parsing the arguments"
CONVERT = "Error while converting arguments using PyArray_ContiguousFromAny"
MFCC_COUNT = "The number of MFCCs must be the same for both waves"
DIMENSIONS = "Array dimensions must be less than 2**32"
ROWS_COST = ("The number of rows of cost_matrix must be equal to the number "
             "of elements of centers")
ROWS_ACC = ("The number of rows of accumulated_cost_matrix must be equal to "
            "the number of elements of centers")
COST = "Error while computing cost matrix"
ACCUMULATED = "Error while computing accumulated cost matrix"
BEST_PATH = "Error while computing best path"
