"""CPU form of the array calls the task-model runner makes, over numpy."""
