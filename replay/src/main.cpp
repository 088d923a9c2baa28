/*
 * Exits with 1 when reading the arguments or checking the inputs fails, otherwise with 0.
 */
#include "program_arguments.h"

int main(int argc, char** argv)
{
    replay::ProgramArguments args;
    if (!replay::read_program_arguments(argc, argv, args))
        return 1;
    if (!replay::check_inputs(args))
        return 1;
    return 0;
}
