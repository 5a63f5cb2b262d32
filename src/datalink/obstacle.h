#ifndef CELLWORK_DATALINK_OBSTACLE_H
#define CELLWORK_DATALINK_OBSTACLE_H

#include "datalink/abstractobject.h"

// A cell object that the robot must avoid.
class obstacle : public abstractobject
{
};

#endif
